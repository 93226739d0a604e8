/*
 * Maps OpenAI chat-completions and embeddings exchanges into LlmSemantics. It also provides two
 * helpers with external linkage: parse_arguments, which turns tool-call argument text into compact
 * JSON, and data_url_blob, which turns a base64 data URL into a blob part. Chat responses are read
 * strictly over the whole body and applied only if the reader stays ok. Chat requests read
 * parameters and "messages" strictly but each message loosely, so a malformed message is skipped
 * instead of spoiling the body. fill_openai_chat runs the response pass and then the request pass,
 * each independent of the other.
 */
#include "velmor/protocol/semantic/openai_mapping.hpp"

#include <utility>
#include <vector>

#include "velmor/core/json_dom.hpp"
#include "velmor/core/json_dom_writer.hpp"
#include "velmor/core/json_writer.hpp"
#include "velmor/protocol/semantic/message_parts.hpp"
#include "velmor/protocol/semantic/request_params.hpp"
#include "velmor/protocol/semantic/strict_reader.hpp"

namespace velmor::protocol::semantic {

namespace dom = simdjson::dom;

// Parsed arguments are only ever written out again, so they are rewritten in
// the output form at once rather than built into a tree.
json::Value parse_arguments(std::string_view text, bool& unparsed) {
  // In the output form but for whitespace and the order of members (as
  // services and most JSON libraries write them): compacted as it is copied.
  json::RawJson rewritten;
  // Fast path: text that only needs its whitespace removed is copied compacted, without building a
  // parse tree.
  if (json::append_compacted(text, rewritten.text)) return json::Value(std::move(rewritten));
  rewritten.text.reserve(text.size());  // usually the same size or a little smaller
  bool written = false;
  // Fallback for other valid JSON: it is parsed and written out again in the output form.
  const bool parsed = json::with_dom(text, [&](Element root) { written = json::write_element(root, rewritten.text); });
  if (parsed && written) return json::Value(std::move(rewritten));
  // The flag is only ever set, never cleared. Text that is not JSON, such as "{bad", is kept as a
  // JSON string so the call still appears.
  unparsed = true;
  return json::Value(std::string(text));
}

// For "data:image/png;base64,AAAA" the header is "image/png", the modality is "image" and the
// content is "AAAA". A data URL without a comma or without ";base64" gives nullopt, and the caller
// then keeps the URL as a uri part.
std::optional<json::Value> data_url_blob(std::string_view url) {
  if (url.size() < 5 || !url.starts_with("data:")) return std::nullopt;
  const auto comma = url.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view header = url.substr(5, comma - 5);
  constexpr std::string_view kBase64 = ";base64";
  if (!header.ends_with(kBase64)) return std::nullopt;
  header.remove_suffix(kBase64.size());
  return blob_part(std::string(modality_for_media_type(header)), std::string(header),
                   std::string(url.substr(comma + 1)));
}

namespace {

constexpr std::string_view kProvider = "openai";

// Token counts from "usage". Cached tokens come from prompt_tokens_details and reasoning tokens
// from completion_tokens_details.
struct Usage {
  std::optional<std::int64_t> prompt_tokens;
  std::optional<std::int64_t> completion_tokens;
  std::optional<std::int64_t> cached_tokens;
  std::optional<std::int64_t> reasoning_tokens;
};

// Strict reading, so a mistyped count spoils the whole body. Both the chat and embeddings
// responses use it.
Usage read_usage(StrictReader& r, Element usage) {
  Usage out;
  out.prompt_tokens = r.integer(usage, "prompt_tokens");
  out.completion_tokens = r.integer(usage, "completion_tokens");
  if (auto details = r.object(usage, "prompt_tokens_details")) out.cached_tokens = r.integer(*details, "cached_tokens");
  if (auto details = r.object(usage, "completion_tokens_details")) {
    out.reasoning_tokens = r.integer(*details, "reasoning_tokens");
  }
  return out;
}

// Everything the response contributes, applied only when the whole body read.
struct ResponseFields {
  // Kept so that text parts can borrow their content from the body instead of copying it.
  std::string_view body;  // the body read
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<Usage> usage;
  std::vector<std::string> finish_reasons;
  std::vector<OutMsg> messages;  // may borrow from the body
  // Set by parse_arguments when any response tool call's arguments were not JSON; copied to
  // record.tool_args_unparsed.
  bool args_unparsed = false;
};

OutMsg read_choice(StrictReader& r, Element choice, ResponseFields& fields) {
  OutMsg out;
  if (!choice.is_object()) {
    r.fail();
    return out;
  }
  // Recorded even when the choice has no message. The provider's text goes to finish_reasons and
  // the mapped form to the output message.
  if (auto reason = r.text(choice, "finish_reason")) {
    out.finish_reason = finish_reason_to_otel(kProvider, *reason);
    fields.finish_reasons.emplace_back(*reason);
  }
  auto message = r.object(choice, "message");
  if (!message) return out;
  auto content = r.text(*message, "content");
  auto refusal = r.text(*message, "refusal");
  auto tool_calls = r.array(*message, "tool_calls");
  // Any type is accepted here; only a text "data" member inside it yields a part, so audio without
  // data adds nothing.
  auto audio = r.any(*message, "audio");
  // Borrowed from the body, which outlives the output messages' writing.
  if (content && !content->empty()) out.parts.push_back(text_part(parsed_text_view(*content, fields.body)));
  if (refusal && !refusal->empty()) out.parts.push_back(text_part(parsed_text_view(*refusal, fields.body)));
  if (tool_calls) {
    for (Element call : *tool_calls) {
      if (!call.is_object()) {
        // Returns a partial message; read_chat_response sees the failed reader and discards the
        // whole body.
        r.fail();
        return out;
      }
      auto call_id = r.text_copy(call, "id");
      auto function = r.object(call, "function");
      // A call without "function" is skipped, though its id was still type-checked above. A
      // missing name becomes "" and missing arguments are parsed from "".
      if (!function) continue;
      auto name = r.text(*function, "name");
      auto arguments = r.text(*function, "arguments");
      out.parts.push_back(
          tool_call_part(std::move(call_id), std::string(name.value_or(std::string_view())),
                         parse_arguments(arguments.value_or(std::string_view()), fields.args_unparsed)));
    }
  }
  if (audio) {
    if (auto data = loose_text(*audio, "data"))
      out.parts.push_back(blob_part("audio", std::nullopt, std::string(*data)));
  }
  return out;
}

void read_chat_response(StrictReader& r, Element root, ResponseFields& fields) {
  if (!root.is_object()) {
    r.fail();
    return;
  }
  fields.id = r.text_copy(root, "id");
  fields.model = r.text_copy(root, "model");
  if (auto usage = r.object(root, "usage")) fields.usage = read_usage(r, *usage);
  // "choices" is a plain list: missing means empty, null is a type error.
  auto choices = r.raw(root, "choices");
  if (!choices) return;
  dom::array list;
  if (choices->get_array().get(list) != simdjson::SUCCESS) {
    r.fail();
    return;
  }
  for (Element choice : list) {
    OutMsg out = read_choice(r, choice, fields);
    // Stops at the first bad choice. fill_chat_response then applies nothing from the response.
    if (!r.ok()) return;
    fields.messages.push_back(std::move(out));
  }
}

void fill_chat_response(LlmSemantics& record, std::string_view body) {
  StrictReader r;
  ResponseFields fields;
  fields.body = body;
  if (!json::with_dom(body, [&](Element root) { read_chat_response(r, root, fields); }) || !r.ok()) return;

  record.response_id = std::move(fields.id);
  record.response_model = std::move(fields.model);
  // Left unset when no choice gave a reason, rather than set to an empty list.
  if (!fields.finish_reasons.empty()) record.finish_reasons = std::move(fields.finish_reasons);
  // Written once the parser's buffers are gone, into memory they leave.
  record.output_messages = build_output_messages(std::move(fields.messages));
  // Only ever sets the flag, never clears it.
  if (fields.args_unparsed) record.tool_args_unparsed = true;
  if (fields.usage) {
    record.input_tokens = fields.usage->prompt_tokens;
    record.output_tokens = fields.usage->completion_tokens;
    record.cache_read_input_tokens = fields.usage->cached_tokens;
    record.reasoning_output_tokens = fields.usage->reasoning_tokens;
  }
}

// One content item of a user or assistant message; nullopt for no part.
std::optional<json::Value> content_item_part(Element item, bool& unmapped) {
  auto type = loose_text(item, "type");
  if (!type) {
    unmapped = true;
    return generic_part(std::string());
  }
  if (*type == "text") return text_part(loose_text_or_empty(item, "text"));
  if (*type == "image_url") {
    auto image = loose_object(item, "image_url");
    auto url = image ? loose_text(*image, "url") : std::nullopt;
    // An image with a missing or empty URL gives no part at all.
    if (!url || url->empty()) return std::nullopt;
    if (auto blob = data_url_blob(*url)) return blob;
    return uri_part("image", std::string(*url));
  }
  if (*type == "input_audio") {
    auto audio = loose_object(item, "input_audio");
    std::string format = audio ? loose_text_or_empty(*audio, "format") : std::string();
    std::string data = audio ? loose_text_or_empty(*audio, "data") : std::string();
    // The mime type is built from the format, so "wav" gives "audio/wav" and a missing format
    // gives "audio/".
    return blob_part("audio", "audio/" + format, std::move(data));
  }
  if (*type == "file") {
    auto file = loose_object(item, "file");
    return file_part("document", file ? loose_text_or_empty(*file, "file_id") : std::string());
  }
  unmapped = true;
  return generic_part(std::string(*type));
}

// Read strictly from the request root. "n" becomes the choice count, and "stop" may be a single
// text or a list.
constexpr ParamMember kChatParams[] = {
    {"model", Param::model},
    {"temperature", Param::temperature},
    {"max_tokens", Param::max_tokens},
    {"max_completion_tokens", Param::max_tokens},  // the newer name, when "max_tokens" is absent
    {"top_p", Param::top_p},
    {"frequency_penalty", Param::frequency_penalty},
    {"presence_penalty", Param::presence_penalty},
    {"seed", Param::seed},
    {"n", Param::choice_count},
    {"stream", Param::stream},
    {"stop", Param::stop_text_or_list},
};

struct RequestFields {
  RequestParams params;
  // Separates a request without "messages", which leaves the input fields unset, from one with an
  // empty list.
  bool has_messages = false;
  std::vector<json::Value> system_parts;
  std::vector<InMsg> inputs;
  bool unmapped = false;
};

void read_message(Element message, RequestFields& fields) {
  if (!message.is_object()) return;  // no role: skipped
  const std::string_view role = loose_text(message, "role").value_or(std::string_view());
  auto content = json::member(message, "content");
  // System and developer messages count only when their content is a plain string; array content
  // adds nothing.
  if (role == "system" || role == "developer") {
    if (auto text = content ? json::string_of(*content) : std::nullopt)
      fields.system_parts.push_back(text_part(parsed_text(*text)));
    return;
  }
  if (role == "user" || role == "assistant") {
    InMsg in{std::string(role), {}};
    if (content) {
      dom::array items;
      if (auto text = json::string_of(*content)) {
        // An empty string adds no part, but the message is still kept here. build_input_messages
        // drops it later if it has no parts.
        if (!text->empty()) in.parts.push_back(text_part(parsed_text(*text)));
      } else if (content->get_array().get(items) == simdjson::SUCCESS) {
        for (Element item : items) {
          if (auto part = content_item_part(item, fields.unmapped)) in.parts.push_back(std::move(*part));
        }
      }
    }
    if (auto calls = loose_array(message, "tool_calls")) {
      for (Element call : *calls) {
        // Entries that are not objects are skipped. A call without "function" gets an empty name
        // and arguments parsed from "".
        if (!call.is_object()) continue;
        auto function = loose_object(call, "function");
        std::string name = function ? loose_text_or_empty(*function, "name") : std::string();
        auto arguments = function ? loose_text(*function, "arguments") : std::nullopt;
        bool ignored = false;  // request-side text arguments are not flagged
        in.parts.push_back(tool_call_part(loose_text_copy(call, "id"), std::move(name),
                                          parse_arguments(arguments.value_or(std::string_view()), ignored)));
      }
    }
    fields.inputs.push_back(std::move(in));
    return;
  }
  // Messages with any other role are dropped.
  if (role == "tool") {
    InMsg in{"tool", {}};
    in.parts.push_back(tool_call_response_part(loose_text_copy(message, "tool_call_id"),
                                               content ? copy_value(*content) : json::Value()));
    fields.inputs.push_back(std::move(in));
  }
}

void read_chat_request(StrictReader& r, Element root, RequestFields& fields) {
  if (!root.is_object()) {
    r.fail();
    return;
  }
  read_params(r, root, kChatParams, fields.params);
  auto messages = r.array(root, "messages");
  // Messages are not read once a parameter failed, since the body will be discarded anyway.
  if (!r.ok() || !messages) return;
  fields.has_messages = true;
  for (Element message : *messages) read_message(message, fields);
}

void fill_chat_request(LlmSemantics& record, std::string_view body) {
  StrictReader r;
  RequestFields fields;
  if (!json::with_dom(body, [&](Element root) { read_chat_request(r, root, fields); }) || !r.ok()) return;

  // Parameters are applied even when "messages" is absent.
  std::move(fields.params).apply(record);
  if (!fields.has_messages) return;
  record.system_instructions = build_system_instructions(std::move(fields.system_parts));
  record.input_messages = build_input_messages(std::move(fields.inputs));
  if (fields.unmapped) record.input_messages_has_unmapped = true;
}

// Only the model and usage are read. Of the usage, just prompt_tokens reaches the record.
void read_embeddings(StrictReader& r, Element root, std::optional<std::string>& model, std::optional<Usage>& usage) {
  if (!root.is_object()) {
    r.fail();
    return;
  }
  model = r.text_copy(root, "model");
  if (auto u = r.object(root, "usage")) usage = read_usage(r, *u);
}

}  // namespace

void fill_openai_chat(LlmSemantics& record, std::string_view request, std::string_view response) {
  fill_chat_response(record, response);
  fill_chat_request(record, request);
}

// The request is parsed only for its model, with its own reader, so a bad response body does not
// stop it.
void fill_openai_embeddings(LlmSemantics& record, std::string_view request, std::string_view response) {
  (void)json::with_dom(request, [&](Element root) {
    StrictReader r;
    auto model = root.is_object() ? r.text_copy(root, "model") : std::nullopt;
    if (r.ok()) record.request_model = std::move(model);
  });
  StrictReader r;
  std::optional<std::string> model;
  std::optional<Usage> usage;
  if (!json::with_dom(response, [&](Element root) { read_embeddings(r, root, model, usage); }) || !r.ok()) return;
  record.response_model = std::move(model);
  if (usage) record.input_tokens = usage->prompt_tokens;
}

}  // namespace velmor::protocol::semantic
