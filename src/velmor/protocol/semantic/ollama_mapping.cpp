/*
 * Maps an Ollama /api/chat or /api/generate exchange into LlmSemantics. Each public entry point
 * runs fill_response on the response body and then fill_request on the request body. Each pass
 * parses its own body and writes to the record only if its StrictReader stayed ok, so a bad
 * response still leaves the request's fields filled, and the reverse. The Api value picks where
 * texts live: the top-level "response" and "thinking" for generate, the nested "message" object
 * for chat. Both passes turn texts, images and tool calls into parts with the add_* helpers and
 * hand them to the message_parts builders.
 */
#include "velmor/protocol/semantic/ollama_mapping.hpp"

#include <cstdint>
#include <optional>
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

// Passed to finish_reason_to_otel so that done_reason values are looked up under this provider's
// names.
constexpr std::string_view kProvider = "ollama";

// Decides whether response texts come from the root or from "message", and whether the request
// carries "messages" or "prompt", "system" and "images".
enum class Api { chat, generate };

// A non-empty text as a part; nothing for an empty or missing one.
void add_text(std::vector<json::Value>& parts, std::optional<std::string_view> text, bool reasoning) {
  // So a response whose content is "" but which made tool calls yields only tool_call parts, not
  // an empty text part.
  if (!text || text->empty()) return;
  parts.push_back(reasoning ? reasoning_part(parsed_text(*text)) : text_part(parsed_text(*text)));
}

// Base64 images as the API carries them (no media type is given).
void add_images(std::vector<json::Value>& parts, std::optional<dom::array> images) {
  if (!images) return;
  for (Element image : *images) {
    // Entries that are not strings are skipped without failing the message; each kept one becomes
    // an "image" blob with no mime type.
    if (auto data = json::string_of(image)) parts.push_back(blob_part("image", std::nullopt, std::string(*data)));
  }
}

// {"id"?, "function": {"name", "arguments": {..}}}; entries without a
// function are passed over.
void add_tool_calls(std::vector<json::Value>& parts, std::optional<dom::array> calls) {
  if (!calls) return;
  for (Element call : *calls) {
    auto function = loose_object(call, "function");
    if (!function) continue;
    // A missing or non-text "name" becomes an empty name rather than dropping the call.
    parts.push_back(tool_call_part(loose_text_copy(call, "id"), loose_text_or_empty(*function, "name"),
                                   copy_or_null(*function, "arguments")));
  }
}

// The string_view and array members point into the parsed response, so they are only used inside
// fill_response's with_dom callback. The model and done_reason are copied because they outlive it.
struct ResponseFields {
  std::optional<std::string> model, done_reason;
  std::optional<std::int64_t> input_tokens, output_tokens;
  std::optional<std::string_view> content, thinking;
  std::optional<dom::array> tool_calls;
};

void read_response(StrictReader& r, Element root, Api api, ResponseFields& f) {
  if (!root.is_object()) {
    r.fail();
    return;
  }
  f.model = r.text_copy(root, "model");
  f.done_reason = r.text_copy(root, "done_reason");
  f.input_tokens = r.integer(root, "prompt_eval_count");
  f.output_tokens = r.integer(root, "eval_count");
  if (api == Api::generate) {
    f.content = r.text(root, "response");
    f.thinking = r.text(root, "thinking");
  } else if (auto message = r.object(root, "message")) {
    f.content = r.text(*message, "content");
    f.thinking = r.text(*message, "thinking");
    f.tool_calls = r.array(*message, "tool_calls");
  }
}

// Parts go in the order thinking, content, tool calls.
void fill_response(LlmSemantics& record, std::string_view body, Api api) {
  (void)json::with_dom(body, [&](Element root) {
    StrictReader r;
    ResponseFields f;
    read_response(r, root, api, f);
    if (!r.ok()) return;

    record.response_model = std::move(f.model);
    record.input_tokens = f.input_tokens;
    record.output_tokens = f.output_tokens;
    OutMsg out;
    if (f.done_reason) {
      // The mapping reads done_reason before the next line moves it. finish_reasons keeps the
      // provider's own text, while the output message gets the OpenTelemetry form.
      out.finish_reason = finish_reason_to_otel(kProvider, *f.done_reason);
      record.finish_reasons = std::vector<std::string>{std::move(*f.done_reason)};
    }
    add_text(out.parts, f.thinking, true);
    add_text(out.parts, f.content, false);
    add_tool_calls(out.parts, f.tool_calls);
    std::vector<OutMsg> messages;
    messages.push_back(std::move(out));
    record.output_messages = build_output_messages(std::move(messages));
  });
}

// Chat messages are read loosely: a member of an unexpected type counts as missing.
void fill_chat_input(LlmSemantics& record, dom::array messages) {
  std::vector<json::Value> system_parts;
  std::vector<InMsg> inputs;
  for (Element message : messages) {
    InMsg in{loose_text_or_empty(message, "role"), {}};
    // A system message whose content is not text adds nothing but is still kept out of the inputs.
    if (in.role == "system") {
      if (auto text = loose_text(message, "content")) system_parts.push_back(text_part(parsed_text(*text)));
      continue;
    }
    if (in.role == "tool") {
      in.parts.push_back(
          tool_call_response_part(loose_text_copy(message, "tool_call_id"), copy_or_null(message, "content")));
    } else {
      // Thinking comes before content, matching the order the response pass uses.
      add_text(in.parts, loose_text(message, "thinking"), true);
      add_text(in.parts, loose_text(message, "content"), false);
      add_images(in.parts, loose_array(message, "images"));
      add_tool_calls(in.parts, loose_array(message, "tool_calls"));
    }
    inputs.push_back(std::move(in));
  }
  record.system_instructions = build_system_instructions(std::move(system_parts));
  record.input_messages = build_input_messages(std::move(inputs));
}

// Read from the body's root; kOptionParams are read from "options". Both write into the same
// RequestParams, so "model" and "stream" are only honoured at the root.
constexpr ParamMember kRootParams[] = {
    {"model", Param::model},
    {"stream", Param::stream},
};

constexpr ParamMember kOptionParams[] = {
    {"temperature", Param::temperature},
    {"top_p", Param::top_p},
    {"top_k", Param::top_k},
    {"num_predict", Param::max_tokens},
    {"seed", Param::seed},
    {"frequency_penalty", Param::frequency_penalty},
    {"presence_penalty", Param::presence_penalty},
    {"stop", Param::stop_sequences},
};

struct RequestFields {
  RequestParams params;
  std::optional<dom::array> messages, images;
  std::optional<std::string_view> prompt, system;
};

// A root that is not an object returns without applying anything, not even parameters.
void fill_request(LlmSemantics& record, std::string_view body, Api api) {
  (void)json::with_dom(body, [&](Element root) {
    if (!root.is_object()) return;
    StrictReader r;
    RequestFields f;
    read_params(r, root, kRootParams, f.params);
    if (auto options = r.object(root, "options")) read_params(r, *options, kOptionParams, f.params);
    if (api == Api::chat) {
      f.messages = r.array(root, "messages");
    } else {
      f.prompt = r.text(root, "prompt");
      f.system = r.text(root, "system");
      f.images = r.array(root, "images");
    }
    if (!r.ok()) return;

    // The API streams unless the request says otherwise.
    if (!f.params.stream) f.params.stream = true;
    std::move(f.params).apply(record);
    if (api == Api::chat) {
      // Parameters are already applied, so a chat request with no "messages" still records them.
      if (f.messages) fill_chat_input(record, *f.messages);
      return;
    }
    // An empty system text or prompt (the client sends both) says nothing.
    std::vector<json::Value> system_parts;
    add_text(system_parts, f.system, false);
    // Generate always builds one user message. With an empty prompt and no images it has no parts,
    // and build_input_messages then yields nullopt.
    std::vector<InMsg> inputs(1, InMsg{"user", {}});
    add_text(inputs[0].parts, f.prompt, false);
    add_images(inputs[0].parts, f.images);
    record.system_instructions = build_system_instructions(std::move(system_parts));
    record.input_messages = build_input_messages(std::move(inputs));
  });
}

}  // namespace

// The response pass comes first. Neither pass depends on the other's success.
void fill_ollama_chat(LlmSemantics& record, std::string_view request, std::string_view response) {
  fill_response(record, response, Api::chat);
  fill_request(record, request, Api::chat);
}

void fill_ollama_generate(LlmSemantics& record, std::string_view request, std::string_view response) {
  fill_response(record, response, Api::generate);
  fill_request(record, request, Api::generate);
}

}  // namespace velmor::protocol::semantic
