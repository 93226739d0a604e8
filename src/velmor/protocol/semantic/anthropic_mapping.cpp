/*
 * Maps an Anthropic Messages exchange onto an LlmSemantics record. fill_anthropic reads the
 * response body and then the request body, each inside its own json::with_dom callback. Each side
 * first collects every member it needs through one StrictReader and writes nothing when r.ok() is
 * false. Content blocks become part values one block at a time, chosen by their "type". A block
 * whose type has no mapping still yields a generic part and raises a local unmapped flag, which
 * ends up in the record's has_unmapped field. fill_anthropic_input is declared publicly and takes
 * elements that belong to a document still being read.
 */
#include "velmor/protocol/semantic/anthropic_mapping.hpp"

#include <utility>
#include <vector>

#include "velmor/core/json_dom.hpp"
#include "velmor/protocol/semantic/message_parts.hpp"
#include "velmor/protocol/semantic/request_params.hpp"
#include "velmor/protocol/semantic/response_fields.hpp"
#include "velmor/protocol/semantic/strict_reader.hpp"

namespace velmor::protocol::semantic {
namespace {

namespace dom = simdjson::dom;

// Provider name handed to finish_reason_to_otel together with each stop reason.
constexpr std::string_view kProvider = "anthropic";

// Top-level request members read as parameters; read_params pairs each key with the Param it
// fills.
constexpr ParamMember kRequestParams[] = {
    {"model", Param::model},
    {"temperature", Param::temperature},
    {"max_tokens", Param::max_tokens},
    {"top_p", Param::top_p},
    {"top_k", Param::top_k},
    {"stream", Param::stream},
    {"stop_sequences", Param::stop_sequences},
};

// One response content block; sets `unmapped` for blocks without a mapping.
std::optional<json::Value> response_block_part(Element block, bool& unmapped) {
  // A block without a string "type" cannot be classified, so it becomes a generic part with an
  // empty name and marks the output as unmapped.
  auto type = loose_text(block, "type");
  if (!type) {
    unmapped = true;
    return generic_part(std::string());
  }
  if (*type == "text") {
    auto text = loose_text(block, "text");
    // A missing or empty text yields no part at all. This differs from the request side, which
    // keeps empty text.
    if (!text || text->empty()) return std::nullopt;
    return text_part(parsed_text(*text));
  }
  if (*type == "thinking") return reasoning_part(loose_text_or_empty(block, "thinking"));
  // Only a generic "reasoning" part stands for a redacted thinking block; none of its members are
  // copied.
  if (*type == "redacted_thinking") return generic_part("reasoning");
  if (*type == "tool_use") {
    return tool_call_part(loose_text_copy(block, "id"), loose_text_or_empty(block, "name"),
                          copy_or_null(block, "input"));
  }
  if (*type == "server_tool_use") {
    return server_tool_call_part(loose_text_copy(block, "id"), loose_text_or_empty(block, "name"),
                                 copy_or_null(block, "input"));
  }
  // A search result is linked to its server tool call through tool_use_id, and its content is
  // copied whatever its shape.
  if (*type == "web_search_tool_result") {
    return server_tool_call_response_part(loose_text_copy(block, "tool_use_id"), copy_or_null(block, "content"));
  }
  // An unknown type keeps its name in the generic part.
  unmapped = true;
  return generic_part(std::string(*type));
}

// An "image" or "document" block, from its "source".
json::Value source_part(Element block, std::string_view block_type, bool& unmapped) {
  auto source = loose_object(block, "source");
  auto source_type = source ? loose_text(*source, "type") : std::nullopt;
  // source_type is nullopt when "source" is missing or has no string "type". The comparison is
  // then false, so the block falls through to an unmapped generic part named after the block type.
  if (source_type == std::string_view("url")) {
    return uri_part(block_type == "image" ? "image" : "document", loose_text_or_empty(*source, "url"));
  }
  if (source_type == std::string_view("base64")) {
    std::string media_type = loose_text_or_empty(*source, "media_type");
    // The modality is derived from the media type. The blob keeps both, plus the base64 "data"
    // text as it is.
    std::string modality(modality_for_media_type(media_type));
    return blob_part(std::move(modality), std::move(media_type), loose_text_or_empty(*source, "data"));
  }
  unmapped = true;
  return generic_part(std::string(block_type));
}

// One request content block.
json::Value request_block_part(Element block, bool& unmapped) {
  auto type = loose_text(block, "type");
  if (!type) {
    unmapped = true;
    return generic_part(std::string());
  }
  // Text is kept even when it is empty or missing, so every request text block leaves a part.
  if (*type == "text") return text_part(loose_text_or_empty(block, "text"));
  if (*type == "image" || *type == "document") return source_part(block, *type, unmapped);
  if (*type == "tool_use") {
    return tool_call_part(loose_text_copy(block, "id"), loose_text_or_empty(block, "name"),
                          copy_or_null(block, "input"));
  }
  if (*type == "tool_result")
    return tool_call_response_part(loose_text_copy(block, "tool_use_id"), copy_or_null(block, "content"));
  unmapped = true;
  return generic_part(std::string(*type));
}

void fill_response(LlmSemantics& record, std::string_view body) {
  (void)json::with_dom(body, [&](Element root) {
    StrictReader r;
    // "content" is named as the items member, so f.items holds the response's content blocks and
    // f.usage its usage object.
    ResponseFields f = read_response_fields(r, root, "content");
    if (!r.ok()) return;
    // Read through the same reader, so a wrongly typed stop_reason also fails the r.ok() check
    // below.
    auto stop_reason = r.text_copy(root, "stop_reason");
    std::optional<std::int64_t> cache_read, cache_creation;
    if (f.usage) {
      cache_read = r.integer(*f.usage, "cache_read_input_tokens");
      cache_creation = r.integer(*f.usage, "cache_creation_input_tokens");
    }
    // A second check is needed because the reads above come after the first one; the record is
    // written only once every read has passed.
    if (!r.ok()) return;

    fill_response_fields(record, f);
    OutMsg out;
    if (stop_reason) {
      // The output message gets the mapped reason, while finish_reasons keeps the raw one.
      out.finish_reason = finish_reason_to_otel(kProvider, *stop_reason);
      record.finish_reasons = std::vector<std::string>{std::move(*stop_reason)};
    }
    // The cache counts are assigned only when a usage object exists, so without one the record's
    // earlier values stay.
    if (f.usage) {
      record.cache_read_input_tokens = cache_read;
      record.cache_creation_input_tokens = cache_creation;
    }
    // One flag is shared by all blocks; a single unmapped block is enough to mark the output.
    bool unmapped = false;
    if (f.items) {
      for (Element block : *f.items) {
        if (auto part = response_block_part(block, unmapped)) out.parts.push_back(std::move(*part));
      }
    }
    if (unmapped) record.output_messages_has_unmapped = true;
    // There is always exactly one output message, even when there are no content blocks and its
    // parts are empty.
    std::vector<OutMsg> messages;
    messages.push_back(std::move(out));
    record.output_messages = build_output_messages(std::move(messages));
  });
}

void fill_request(LlmSemantics& record, std::string_view body) {
  (void)json::with_dom(body, [&](Element root) {
    // A request whose root is not an object is ignored entirely; the response fields already
    // written remain.
    if (!root.is_object()) return;
    StrictReader r;
    RequestParams params;
    read_params(r, root, kRequestParams, params);
    // "system" is read with any because it may be a string or an array of blocks.
    auto system = r.any(root, "system");
    auto messages = r.array(root, "messages");
    if (!r.ok()) return;

    std::move(params).apply(record);
    // Without messages or system, the record's input fields are left as they were.
    if (messages || system) fill_anthropic_input(record, system, messages);
  });
}

}  // namespace

void fill_anthropic(LlmSemantics& record, std::string_view request, std::string_view response) {
  fill_response(record, response);
  fill_request(record, request);
}

void fill_anthropic_input(LlmSemantics& record, std::optional<Element> system, std::optional<dom::array> messages) {
  std::vector<json::Value> system_parts;
  if (system) {
    dom::array blocks;
    // A string prompt becomes one text part. An array contributes the text of each block that has
    // some; other blocks are skipped without raising the unmapped flag.
    if (auto text = json::string_of(*system)) {
      system_parts.push_back(text_part(parsed_text(*text)));
    } else if (system->get_array().get(blocks) == simdjson::SUCCESS) {
      for (Element block : blocks) {
        if (auto block_text = loose_text(block, "text")) system_parts.push_back(text_part(parsed_text(*block_text)));
      }
    }
  }
  std::vector<InMsg> inputs;
  bool unmapped = false;
  if (messages) {
    for (Element message : *messages) {
      // The role falls back to an empty string when it is missing.
      InMsg in{loose_text_or_empty(message, "role"), {}};
      if (auto content = json::member(message, "content")) {
        dom::array blocks;
        if (auto text = json::string_of(*content)) {
          // Empty string content adds no part, but the message itself is still kept, with no
          // parts.
          if (!text->empty()) in.parts.push_back(text_part(parsed_text(*text)));
        } else if (content->get_array().get(blocks) == simdjson::SUCCESS) {
          for (Element block : blocks) in.parts.push_back(request_block_part(block, unmapped));
        }
      }
      // Every message element is pushed, including those without content, so positions match the
      // request.
      inputs.push_back(std::move(in));
    }
  }
  // Both fields are assigned even when their vectors are empty.
  record.system_instructions = build_system_instructions(std::move(system_parts));
  record.input_messages = build_input_messages(std::move(inputs));
  if (unmapped) record.input_messages_has_unmapped = true;
}

}  // namespace velmor::protocol::semantic
