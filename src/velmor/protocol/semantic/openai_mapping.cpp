#include "velmor/protocol/semantic/openai_mapping.hpp"

#include <utility>
#include <vector>

#include "velmor/core/json_dom.hpp"
#include "velmor/core/json_dom_writer.hpp"
#include "velmor/core/json_reader.hpp"
#include "velmor/protocol/semantic/message_parts.hpp"
#include "velmor/protocol/semantic/strict_reader.hpp"

namespace velmor::protocol::semantic {
namespace {

constexpr std::string_view kProvider = "openai";

// Tool-call arguments arrive as JSON text; text that does not parse is kept
// as a JSON string. Parsed arguments are only ever written out again, so they
// are rewritten in the output form at once rather than built into a tree.
json::Value parse_arguments(std::string text, bool& unparsed) {
  json::RawJson rewritten;
  bool written = false;
  const bool parsed = json::with_dom(
      text, [&](simdjson::dom::element root) { written = json::write_element(root, rewritten.text); });
  if (parsed && written) return json::Value(std::move(rewritten));
  unparsed = true;
  return json::Value(std::move(text));
}

struct Usage {
  std::optional<std::int64_t> prompt_tokens;
  std::optional<std::int64_t> completion_tokens;
  std::optional<std::int64_t> cached_tokens;
  std::optional<std::int64_t> reasoning_tokens;
};

Usage read_usage(StrictReader& r, json::Value& usage) {
  Usage out;
  out.prompt_tokens = r.integer(usage, "prompt_tokens");
  out.completion_tokens = r.integer(usage, "completion_tokens");
  if (auto* details = r.object(usage, "prompt_tokens_details")) out.cached_tokens = r.integer(*details, "cached_tokens");
  if (auto* details = r.object(usage, "completion_tokens_details")) {
    out.reasoning_tokens = r.integer(*details, "reasoning_tokens");
  }
  return out;
}

void fill_chat_response(LlmSemantics& record, std::string_view body) {
  auto tree = json::read(body);
  if (!tree || tree->as_object() == nullptr) return;
  json::Value& root = *tree;
  StrictReader r;

  auto id = r.text_copy(root, "id");
  auto model = r.text_copy(root, "model");
  std::optional<Usage> usage;
  if (auto* u = r.object(root, "usage")) usage = read_usage(r, *u);

  std::vector<std::string> finish_reasons;
  std::vector<OutMsg> messages;
  bool args_unparsed = false;
  // "choices" is a plain list: missing means empty, null is a type error.
  json::Value* choices_value = r.raw(root, "choices");
  json::Array* choices = nullptr;
  if (choices_value != nullptr) {
    choices = choices_value->as_array();
    if (choices == nullptr) r.fail();
  }
  if (choices != nullptr) {
    for (auto& choice : *choices) {
      if (choice.as_object() == nullptr) {
        r.fail();
        break;
      }
      OutMsg out;
      if (auto* reason = r.text(choice, "finish_reason")) {
        out.finish_reason = finish_reason_to_otel(kProvider, *reason);
        finish_reasons.push_back(*reason);
      }
      if (auto* message = r.object(choice, "message")) {
        auto* content = r.text(*message, "content");
        auto* refusal = r.text(*message, "refusal");
        auto* tool_calls = r.array(*message, "tool_calls");
        auto* audio = r.any(*message, "audio");
        if (content != nullptr && !content->empty()) out.parts.push_back(text_part(std::move(*content)));
        if (refusal != nullptr && !refusal->empty()) out.parts.push_back(text_part(std::move(*refusal)));
        if (tool_calls != nullptr) {
          for (auto& call : *tool_calls) {
            if (call.as_object() == nullptr) {
              r.fail();
              break;
            }
            auto call_id = r.text_copy(call, "id");
            auto* function = r.object(call, "function");
            if (function == nullptr) continue;
            auto name = r.text_copy(*function, "name");
            auto arguments = r.text_copy(*function, "arguments");
            out.parts.push_back(tool_call_part(std::move(call_id), std::move(name).value_or(std::string()),
                                               parse_arguments(std::move(arguments).value_or(std::string()), args_unparsed)));
          }
        }
        if (audio != nullptr) {
          if (auto* data = loose_text(*audio, "data")) {
            out.parts.push_back(blob_part("audio", std::nullopt, std::move(*data)));
          }
        }
      }
      if (!r.ok()) break;
      messages.push_back(std::move(out));
    }
  }
  if (!r.ok()) return;

  record.response_id = std::move(id);
  record.response_model = std::move(model);
  if (!finish_reasons.empty()) record.finish_reasons = std::move(finish_reasons);
  record.output_messages = build_output_messages(std::move(messages));
  if (args_unparsed) record.tool_args_unparsed = true;
  if (usage) {
    record.input_tokens = usage->prompt_tokens;
    record.output_tokens = usage->completion_tokens;
    record.cache_read_input_tokens = usage->cached_tokens;
    record.reasoning_output_tokens = usage->reasoning_tokens;
  }
}

// "data:<media type>;base64,<content>" as a blob part; nullopt for any other URL.
std::optional<json::Value> data_url_blob(std::string& url) {
  if (url.size() < 5 || !url.starts_with("data:")) return std::nullopt;
  const auto comma = url.find(',');
  if (comma == std::string::npos) return std::nullopt;
  std::string_view header = std::string_view(url).substr(5, comma - 5);
  constexpr std::string_view kBase64 = ";base64";
  if (!header.ends_with(kBase64)) return std::nullopt;
  header.remove_suffix(kBase64.size());
  std::string mime(header);
  std::string modality(modality_for_media_type(mime));
  return blob_part(std::move(modality), std::move(mime), url.substr(comma + 1));
}

// One content item of a user or assistant message; nullopt for no part.
std::optional<json::Value> content_item_part(json::Value& item, bool& unmapped) {
  std::string* type = item.as_object() != nullptr ? loose_text(item, "type") : nullptr;
  if (type == nullptr) {
    unmapped = true;
    return generic_part(std::string());
  }
  if (*type == "text") return text_part(loose_text_or_empty(item, "text"));
  if (*type == "image_url") {
    json::Value* image = loose_object(item, "image_url");
    std::string* url = image != nullptr ? loose_text(*image, "url") : nullptr;
    if (url == nullptr || url->empty()) return std::nullopt;
    if (auto blob = data_url_blob(*url)) return blob;
    return uri_part("image", std::move(*url));
  }
  if (*type == "input_audio") {
    json::Value* audio = loose_object(item, "input_audio");
    std::string format = audio != nullptr ? loose_text_or_empty(*audio, "format") : std::string();
    std::string data = audio != nullptr ? loose_text_or_empty(*audio, "data") : std::string();
    return blob_part("audio", "audio/" + format, std::move(data));
  }
  if (*type == "file") {
    json::Value* file = loose_object(item, "file");
    std::string file_id = file != nullptr ? loose_text_or_empty(*file, "file_id") : std::string();
    json::Object part;
    part.reserve(3);
    part.push_back({"file_id", std::move(file_id)});
    part.push_back({"modality", "document"});
    part.push_back({"type", "file"});
    return json::Value(std::move(part));
  }
  unmapped = true;
  return generic_part(std::move(*type));
}

void fill_chat_request(LlmSemantics& record, std::string_view body) {
  auto tree = json::read(body);
  if (!tree || tree->as_object() == nullptr) return;
  json::Value& root = *tree;
  StrictReader r;

  auto model = r.text_copy(root, "model");
  auto temperature = r.number(root, "temperature");
  auto max_tokens = r.integer(root, "max_tokens");
  auto max_completion_tokens = r.integer(root, "max_completion_tokens");
  auto top_p = r.number(root, "top_p");
  auto frequency_penalty = r.number(root, "frequency_penalty");
  auto presence_penalty = r.number(root, "presence_penalty");
  auto seed = r.integer(root, "seed");
  auto n = r.integer(root, "n");
  auto stream = r.flag(root, "stream");
  std::optional<std::vector<std::string>> stop;
  if (auto* value = r.any(root, "stop")) {
    if (auto* single = value->as_string()) {
      stop.emplace().push_back(std::move(*single));
    } else if (auto* list = value->as_array()) {
      auto& out = stop.emplace();
      for (auto& element : *list) {
        if (auto* s = element.as_string()) {
          out.push_back(std::move(*s));
        } else {
          r.fail();
        }
      }
    } else {
      r.fail();
    }
  }
  json::Array* messages = r.array(root, "messages");
  if (!r.ok()) return;

  std::vector<json::Value> system_parts;
  std::vector<InMsg> inputs;
  bool unmapped = false;
  if (messages != nullptr) {
    for (auto& message : *messages) {
      if (message.as_object() == nullptr) continue;  // no role: skipped
      std::string role = loose_text_or_empty(message, "role");
      json::Value* content = message.find("content");
      if (role == "system" || role == "developer") {
        if (content != nullptr && content->as_string() != nullptr) {
          system_parts.push_back(text_part(std::move(*content->as_string())));
        }
      } else if (role == "user" || role == "assistant") {
        InMsg in{std::move(role), {}};
        if (content != nullptr) {
          if (auto* s = content->as_string(); s != nullptr && !s->empty()) {
            in.parts.push_back(text_part(std::move(*s)));
          } else if (auto* items = content->as_array()) {
            for (auto& item : *items) {
              if (auto part = content_item_part(item, unmapped)) in.parts.push_back(std::move(*part));
            }
          }
        }
        if (auto* calls = loose_array(message, "tool_calls")) {
          for (auto& call : *calls) {
            if (call.as_object() == nullptr) continue;
            std::optional<std::string> id;
            if (auto* s = loose_text(call, "id")) id = std::move(*s);
            json::Value* function = loose_object(call, "function");
            std::string name = function != nullptr ? loose_text_or_empty(*function, "name") : std::string();
            std::string arguments = function != nullptr ? loose_text_or_empty(*function, "arguments") : std::string();
            bool ignored = false;  // request-side text arguments are not flagged
            in.parts.push_back(tool_call_part(std::move(id), std::move(name), parse_arguments(std::move(arguments), ignored)));
          }
        }
        inputs.push_back(std::move(in));
      } else if (role == "tool") {
        std::optional<std::string> id;
        if (auto* s = loose_text(message, "tool_call_id")) id = std::move(*s);
        json::Value response = content != nullptr ? std::move(*content) : json::Value();
        InMsg in{"tool", {}};
        in.parts.push_back(tool_call_response_part(std::move(id), std::move(response)));
        inputs.push_back(std::move(in));
      }
    }
  }

  record.request_model = std::move(model);
  record.temperature = temperature;
  record.top_p = top_p;
  record.frequency_penalty = frequency_penalty;
  record.presence_penalty = presence_penalty;
  record.seed = seed;
  record.choice_count = n;
  record.stream = stream;
  record.max_tokens = max_tokens ? max_tokens : max_completion_tokens;
  record.stop_sequences = std::move(stop);
  if (messages == nullptr) return;
  record.system_instructions = build_system_instructions(std::move(system_parts));
  record.input_messages = build_input_messages(std::move(inputs));
  if (unmapped) record.input_messages_has_unmapped = true;
}

}  // namespace

void fill_openai_chat(LlmSemantics& record, std::string_view request, std::string_view response) {
  fill_chat_response(record, response);
  fill_chat_request(record, request);
}

void fill_openai_embeddings(LlmSemantics& record, std::string_view response) {
  auto tree = json::read(response);
  if (!tree || tree->as_object() == nullptr) return;
  StrictReader r;
  auto model = r.text_copy(*tree, "model");
  std::optional<Usage> usage;
  if (auto* u = r.object(*tree, "usage")) usage = read_usage(r, *u);
  if (!r.ok()) return;
  record.response_model = std::move(model);
  if (usage) record.input_tokens = usage->prompt_tokens;
}

}  // namespace velmor::protocol::semantic
