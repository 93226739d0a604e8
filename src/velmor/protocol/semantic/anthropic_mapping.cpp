#include "velmor/protocol/semantic/anthropic_mapping.hpp"

#include <utility>
#include <vector>

#include "velmor/core/json_reader.hpp"
#include "velmor/protocol/semantic/message_parts.hpp"
#include "velmor/protocol/semantic/strict_reader.hpp"

namespace velmor::protocol::semantic {
namespace {

constexpr std::string_view kProvider = "anthropic";

std::optional<std::string> optional_text(json::Value& object, std::string_view key) {
  if (auto* s = loose_text(object, key)) return std::move(*s);
  return std::nullopt;
}

// One response content block; sets `unmapped` for blocks without a mapping.
std::optional<json::Value> response_block_part(json::Value& block, bool& unmapped) {
  std::string* type = block.as_object() != nullptr ? loose_text(block, "type") : nullptr;
  if (type == nullptr) {
    unmapped = true;
    return generic_part(std::string());
  }
  if (*type == "text") {
    std::string* text = loose_text(block, "text");
    if (text == nullptr || text->empty()) return std::nullopt;
    return text_part(std::move(*text));
  }
  if (*type == "thinking") {
    json::Object part;
    part.reserve(2);
    part.push_back({"content", loose_text_or_empty(block, "thinking")});
    part.push_back({"type", "reasoning"});
    return json::Value(std::move(part));
  }
  if (*type == "redacted_thinking") return generic_part("reasoning");
  if (*type == "tool_use") {
    auto id = optional_text(block, "id");
    auto name = loose_text_or_empty(block, "name");
    return tool_call_part(std::move(id), std::move(name), take_or_null(block, "input"));
  }
  if (*type == "server_tool_use") {
    json::Object part;
    part.reserve(4);
    if (auto id = optional_text(block, "id")) part.push_back({"id", std::move(*id)});
    part.push_back({"name", loose_text_or_empty(block, "name")});
    part.push_back({"server_tool_call", take_or_null(block, "input")});
    part.push_back({"type", "server_tool_call"});
    return json::Value(std::move(part));
  }
  if (*type == "web_search_tool_result") {
    json::Object part;
    part.reserve(3);
    if (auto id = optional_text(block, "tool_use_id")) part.push_back({"id", std::move(*id)});
    part.push_back({"server_tool_call_response", take_or_null(block, "content")});
    part.push_back({"type", "server_tool_call_response"});
    return json::Value(std::move(part));
  }
  unmapped = true;
  return generic_part(std::move(*type));
}

// An "image" or "document" block, from its "source".
json::Value source_part(json::Value& block, const std::string& block_type, bool& unmapped) {
  json::Value* source = loose_object(block, "source");
  std::string* source_type = source != nullptr ? loose_text(*source, "type") : nullptr;
  if (source_type != nullptr && *source_type == "url") {
    return uri_part(block_type == "image" ? "image" : "document", loose_text_or_empty(*source, "url"));
  }
  if (source_type != nullptr && *source_type == "base64") {
    std::string media_type = loose_text_or_empty(*source, "media_type");
    std::string modality(modality_for_media_type(media_type));
    return blob_part(std::move(modality), std::move(media_type), loose_text_or_empty(*source, "data"));
  }
  unmapped = true;
  return generic_part(block_type);
}

// One request content block.
json::Value request_block_part(json::Value& block, bool& unmapped) {
  std::string* type = block.as_object() != nullptr ? loose_text(block, "type") : nullptr;
  if (type == nullptr) {
    unmapped = true;
    return generic_part(std::string());
  }
  if (*type == "text") return text_part(loose_text_or_empty(block, "text"));
  if (*type == "image" || *type == "document") return source_part(block, *type, unmapped);
  if (*type == "tool_use") {
    auto id = optional_text(block, "id");
    auto name = loose_text_or_empty(block, "name");
    return tool_call_part(std::move(id), std::move(name), take_or_null(block, "input"));
  }
  if (*type == "tool_result") {
    auto id = optional_text(block, "tool_use_id");
    return tool_call_response_part(std::move(id), take_or_null(block, "content"));
  }
  unmapped = true;
  return generic_part(std::move(*type));
}

void fill_response(LlmSemantics& record, std::string_view body) {
  auto tree = json::read(body);
  if (!tree || tree->as_object() == nullptr) return;
  json::Value& root = *tree;
  StrictReader r;
  auto id = r.text_copy(root, "id");
  json::Array* content = r.array(root, "content");
  auto model = r.text_copy(root, "model");
  auto stop_reason = r.text_copy(root, "stop_reason");
  std::optional<std::int64_t> input_tokens, output_tokens, cache_read, cache_creation;
  json::Value* usage = r.object(root, "usage");
  if (usage != nullptr) {
    input_tokens = r.integer(*usage, "input_tokens");
    output_tokens = r.integer(*usage, "output_tokens");
    cache_read = r.integer(*usage, "cache_read_input_tokens");
    cache_creation = r.integer(*usage, "cache_creation_input_tokens");
  }
  if (!r.ok()) return;

  record.response_id = std::move(id);
  record.response_model = std::move(model);
  OutMsg out;
  if (stop_reason) {
    out.finish_reason = finish_reason_to_otel(kProvider, *stop_reason);
    record.finish_reasons = std::vector<std::string>{std::move(*stop_reason)};
  }
  if (usage != nullptr) {
    record.input_tokens = input_tokens;
    record.output_tokens = output_tokens;
    record.cache_read_input_tokens = cache_read;
    record.cache_creation_input_tokens = cache_creation;
  }
  bool unmapped = false;
  if (content != nullptr) {
    for (auto& block : *content) {
      if (auto part = response_block_part(block, unmapped)) out.parts.push_back(std::move(*part));
    }
  }
  if (unmapped) record.output_messages_has_unmapped = true;
  std::vector<OutMsg> messages;
  messages.push_back(std::move(out));
  record.output_messages = build_output_messages(std::move(messages));
}

void fill_request(LlmSemantics& record, std::string_view body) {
  auto tree = json::read(body);
  if (!tree || tree->as_object() == nullptr) return;
  json::Value& root = *tree;
  StrictReader r;
  auto model = r.text_copy(root, "model");
  auto temperature = r.number(root, "temperature");
  auto max_tokens = r.integer(root, "max_tokens");
  auto top_p = r.number(root, "top_p");
  auto top_k = r.number(root, "top_k");
  auto stream = r.flag(root, "stream");
  std::optional<std::vector<std::string>> stop_sequences;
  if (auto* list = r.array(root, "stop_sequences")) {
    auto& out = stop_sequences.emplace();
    for (auto& element : *list) {
      if (auto* s = element.as_string()) {
        out.push_back(std::move(*s));
      } else {
        r.fail();
      }
    }
  }
  json::Value* system = r.any(root, "system");
  json::Array* messages = r.array(root, "messages");
  if (!r.ok()) return;

  record.request_model = std::move(model);
  record.temperature = temperature;
  record.max_tokens = max_tokens;
  record.top_p = top_p;
  record.top_k = top_k;
  record.stream = stream;
  record.stop_sequences = std::move(stop_sequences);
  if (messages != nullptr) {
    fill_anthropic_input(record, system, *messages);
  } else if (system != nullptr) {
    json::Array none;
    fill_anthropic_input(record, system, none);
  }
}

}  // namespace

void fill_anthropic(LlmSemantics& record, std::string_view request, std::string_view response) {
  fill_response(record, response);
  fill_request(record, request);
}

void fill_anthropic_input(LlmSemantics& record, json::Value* system, json::Array& messages) {
  std::vector<json::Value> system_parts;
  if (system != nullptr) {
    if (auto* s = system->as_string()) {
      system_parts.push_back(text_part(std::move(*s)));
    } else if (auto* blocks = system->as_array()) {
      for (auto& block : *blocks) {
        if (auto* text = loose_text(block, "text")) system_parts.push_back(text_part(std::move(*text)));
      }
    }
  }
  std::vector<InMsg> inputs;
  bool unmapped = false;
  for (auto& message : messages) {
    InMsg in{message.as_object() != nullptr ? loose_text_or_empty(message, "role") : std::string(), {}};
    json::Value* content = message.find("content");
    if (content != nullptr) {
      if (auto* s = content->as_string(); s != nullptr && !s->empty()) {
        in.parts.push_back(text_part(std::move(*s)));
      } else if (auto* blocks = content->as_array()) {
        for (auto& block : *blocks) in.parts.push_back(request_block_part(block, unmapped));
      }
    }
    inputs.push_back(std::move(in));
  }
  record.system_instructions = build_system_instructions(std::move(system_parts));
  record.input_messages = build_input_messages(std::move(inputs));
  if (unmapped) record.input_messages_has_unmapped = true;
}

}  // namespace velmor::protocol::semantic
