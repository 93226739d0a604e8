/*
 * Maps an Amazon Bedrock Converse exchange onto LlmSemantics, response first and then request,
 * each parsed in its own json::with_dom call. Both sides read the members they need through a
 * StrictReader and write nothing unless r.ok() holds. A Converse content block is an object whose
 * member name gives its kind. block_kind reads the first member, and the request and response
 * block mappers dispatch on that name to text, media, tool call, tool result and reasoning parts.
 * Unknown kinds become generic parts and raise an unmapped flag, while cache checkpoints are
 * dropped without one. Stop reasons are mapped to OpenTelemetry form by a local finish_reason
 * table.
 */
#include "velmor/protocol/semantic/bedrock_converse_mapping.hpp"

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "velmor/core/json_dom.hpp"
#include "velmor/protocol/semantic/message_parts.hpp"
#include "velmor/protocol/semantic/request_params.hpp"
#include "velmor/protocol/semantic/strict_reader.hpp"

namespace velmor::protocol::semantic {
namespace {

namespace dom = simdjson::dom;

// A content block's kind (its one member's name) and that member's value.
struct BlockKind {
  // A view into the parsed document, valid only while that document is alive.
  std::string_view name;
  Element value;
};

std::optional<BlockKind> block_kind(Element block) {
  dom::object members;
  if (block.get_object().get(members) != simdjson::SUCCESS) return std::nullopt;
  // Returns on the first member, so any further members are ignored. An empty object gives
  // nullopt.
  for (dom::key_value_pair pair : members) return BlockKind{pair.key, pair.value};
  return std::nullopt;
}

// Stop reasons in OpenTelemetry form; other values leave the message without one.
std::optional<std::string> finish_reason(std::string_view reason) {
  // For example, "max_tokens" maps to "length". Any unlisted reason gives nullopt, while the
  // record still keeps the raw reason.
  if (reason == "end_turn" || reason == "stop_sequence") return "stop";
  if (reason == "max_tokens" || reason == "model_context_window_exceeded") return "length";
  if (reason == "tool_use") return "tool_call";
  if (reason == "guardrail_intervened" || reason == "content_filtered") return "content_filter";
  return std::nullopt;
}

// The media type of a block's "format" ("png", "pdf", "mp4", ...); nullopt
// for a document or video format without a known one.
std::optional<std::string> media_type(std::string_view kind, std::string_view format) {
  struct Known {
    std::string_view format, media_type;
  };
  static constexpr Known kDocuments[] = {
      {"pdf", "application/pdf"},
      {"csv", "text/csv"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"html", "text/html"},
      {"txt", "text/plain"},
      {"md", "text/markdown"},
  };
  static constexpr Known kVideos[] = {
      {"mkv", "video/x-matroska"}, {"mov", "video/quicktime"}, {"mp4", "video/mp4"},
      {"webm", "video/webm"},      {"flv", "video/x-flv"},     {"mpeg", "video/mpeg"},
      {"mpg", "video/mpeg"},       {"wmv", "video/x-ms-wmv"},  {"three_gp", "video/3gpp"},
  };
  // For images the format is appended as it is: "png" gives "image/png", and an empty format gives
  // nullopt.
  if (kind == "image")
    return format.empty() ? std::nullopt : std::optional<std::string>("image/" + std::string(format));
  // Any kind other than video is looked up in the document table.
  const std::span<const Known> table = kind == "video" ? std::span<const Known>(kVideos) : kDocuments;
  for (const auto& known : table) {
    if (known.format == format) return std::string(known.media_type);
  }
  return std::nullopt;
}

// An "image", "document" or "video" block: inline bytes (base64 on the wire)
// or an S3 location.
json::Value media_part(std::string_view kind, Element media, bool& unmapped) {
  if (auto source = loose_object(media, "source")) {
    // Inline bytes take precedence; s3Location is considered only when there are no bytes. The
    // base64 text is copied without decoding.
    if (auto data = loose_text(*source, "bytes")) {
      // The media type stays nullopt for an unknown format, and the part is still built.
      return blob_part(std::string(kind), media_type(kind, loose_text(media, "format").value_or("")),
                       std::string(*data));
    }
    if (auto location = loose_object(*source, "s3Location")) {
      return uri_part(std::string(kind), loose_text_or_empty(*location, "uri"));
    }
  }
  // A source that is missing, or that holds neither bytes nor an S3 location, gives an unmapped
  // generic part named after the kind.
  unmapped = true;
  return generic_part(std::string(kind));
}

// {"reasoningText": {"text", "signature"}} or {"redactedContent": ..}.
json::Value reasoning(Element value) {
  // Anything else, including redactedContent, becomes a generic "reasoning" part.
  if (auto text = loose_object(value, "reasoningText")) return reasoning_part(loose_text_or_empty(*text, "text"));
  return generic_part("reasoning");
}

json::Value tool_use(Element value) {
  return tool_call_part(loose_text_copy(value, "toolUseId"), loose_text_or_empty(value, "name"),
                        copy_or_null(value, "input"));
}

// A cache checkpoint marks a place in the prompt and carries no content.
bool is_marker(std::string_view kind) { return kind == "cachePoint"; }

std::optional<json::Value> response_block_part(Element block, bool& unmapped) {
  auto kind = block_kind(block);
  if (!kind) {
    unmapped = true;
    return generic_part(std::string());
  }
  if (kind->name == "text") {
    // A text value that is not a string, or is empty, gives no part.
    auto text = json::string_of(kind->value);
    if (!text || text->empty()) return std::nullopt;
    return text_part(parsed_text(*text));
  }
  if (kind->name == "toolUse") return tool_use(kind->value);
  if (kind->name == "reasoningContent") return reasoning(kind->value);
  unmapped = true;
  return generic_part(std::string(kind->name));
}

std::optional<json::Value> request_block_part(Element block, bool& unmapped) {
  auto kind = block_kind(block);
  if (!kind) {
    unmapped = true;
    return generic_part(std::string());
  }
  const std::string_view name = kind->name;
  // On the request side, text is kept even when it is empty or not a string, in which case it
  // becomes empty.
  if (name == "text") return text_part(std::string(json::string_of(kind->value).value_or("")));
  if (name == "image" || name == "document" || name == "video") return media_part(name, kind->value, unmapped);
  if (name == "toolUse") return tool_use(kind->value);
  if (name == "toolResult") {
    return tool_call_response_part(loose_text_copy(kind->value, "toolUseId"), copy_or_null(kind->value, "content"));
  }
  if (name == "reasoningContent") return reasoning(kind->value);
  // A cache checkpoint yields no part and does not count as unmapped.
  if (is_marker(name)) return std::nullopt;
  unmapped = true;
  return generic_part(std::string(name));
}

void fill_response(LlmSemantics& record, std::string_view body) {
  (void)json::with_dom(body, [&](Element root) {
    // A response whose root is not an object is ignored entirely.
    if (!root.is_object()) return;
    StrictReader r;
    std::optional<dom::array> content;
    // Content is looked for only at output.message.content.
    if (auto output = r.object(root, "output")) {
      if (auto message = r.object(*output, "message")) {
        content = r.array(*message, "content");
        (void)r.text(*message, "role");
      }
    }
    auto stop_reason = r.text_copy(root, "stopReason");
    auto usage = r.object(root, "usage");
    std::optional<std::int64_t> input_tokens, output_tokens, cache_read, cache_write;
    // The counts are read only when a usage object exists, so missing usage leaves the record's
    // counts untouched.
    if (usage) {
      input_tokens = r.integer(*usage, "inputTokens");
      output_tokens = r.integer(*usage, "outputTokens");
      cache_read = r.integer(*usage, "cacheReadInputTokens");
      cache_write = r.integer(*usage, "cacheWriteInputTokens");
    }
    if (!r.ok()) return;

    OutMsg out;
    if (stop_reason) {
      // For example, "tool_use" becomes "tool_call" on the message, while finish_reasons keeps
      // "tool_use".
      out.finish_reason = finish_reason(*stop_reason);
      record.finish_reasons = std::vector<std::string>{std::move(*stop_reason)};
    }
    // cacheWriteInputTokens fills the record's cache_creation_input_tokens.
    if (usage) {
      record.input_tokens = input_tokens;
      record.output_tokens = output_tokens;
      record.cache_read_input_tokens = cache_read;
      record.cache_creation_input_tokens = cache_write;
    }
    bool unmapped = false;
    if (content) {
      for (Element block : *content) {
        if (auto part = response_block_part(block, unmapped)) out.parts.push_back(std::move(*part));
      }
    }
    if (unmapped) record.output_messages_has_unmapped = true;
    // There is always exactly one output message, even when content is absent and its parts are
    // empty.
    std::vector<OutMsg> messages;
    messages.push_back(std::move(out));
    record.output_messages = build_output_messages(std::move(messages));
  });
}

// "system" is an array of blocks here. Only blocks with text contribute, and others, such as cache
// checkpoints, are skipped without flagging.
void fill_input(LlmSemantics& record, std::optional<dom::array> system, std::optional<dom::array> messages) {
  std::vector<json::Value> system_parts;
  if (system) {
    for (Element block : *system) {
      if (auto text = loose_text(block, "text")) system_parts.push_back(text_part(parsed_text(*text)));
    }
  }
  std::vector<InMsg> inputs;
  bool unmapped = false;
  if (messages) {
    for (Element message : *messages) {
      InMsg in{loose_text_or_empty(message, "role"), {}};
      // When "content" is not an array, the message is kept with no parts.
      if (auto content = loose_array(message, "content")) {
        for (Element block : *content) {
          // Blocks that yield no part, such as cache checkpoints, leave no entry.
          if (auto part = request_block_part(block, unmapped)) in.parts.push_back(std::move(*part));
        }
      }
      inputs.push_back(std::move(in));
    }
  }
  // Both fields are assigned even when their vectors are empty.
  record.system_instructions = build_system_instructions(std::move(system_parts));
  record.input_messages = build_input_messages(std::move(inputs));
  if (unmapped) record.input_messages_has_unmapped = true;
}

// These keys are read from inferenceConfig, not from the top level.
constexpr ParamMember kInferenceConfigParams[] = {
    {"maxTokens", Param::max_tokens},
    {"temperature", Param::temperature},
    {"topP", Param::top_p},
    {"stopSequences", Param::stop_sequences},
};

void fill_request(LlmSemantics& record, std::string_view body) {
  (void)json::with_dom(body, [&](Element root) {
    if (!root.is_object()) return;
    StrictReader r;
    auto messages = r.array(root, "messages");
    auto system = r.array(root, "system");
    RequestParams params;
    // Parameters come only from an inferenceConfig object; top_k is the one exception.
    if (auto config = r.object(root, "inferenceConfig")) read_params(r, *config, kInferenceConfigParams, params);
    // Fields for the model itself are free-form; top_k is read when it is a number.
    if (auto extra = r.any(root, "additionalModelRequestFields")) {
      // top_k is read outside the StrictReader, so a non-numeric top_k is simply skipped and does
      // not fail the request.
      if (auto value = json::member(*extra, "top_k"); value && value->is_number()) {
        double k = 0;
        // Read as a double, so an integer 40 becomes 40.0.
        if (value->get_double().get(k) == simdjson::SUCCESS) params.top_k = k;
      }
    }
    // Nothing is written unless every strict read has passed, including those of inferenceConfig.
    if (!r.ok()) return;

    std::move(params).apply(record);
    // Without messages or system, the record's input fields are left as they were.
    if (messages || system) fill_input(record, system, messages);
  });
}

}  // namespace

// Each body is parsed separately, so one that fails to read leaves only its own fields unset.
void fill_bedrock_converse(LlmSemantics& record, std::string_view request, std::string_view response) {
  fill_response(record, response);
  fill_request(record, request);
}

}  // namespace velmor::protocol::semantic
