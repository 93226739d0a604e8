#include "velmor/protocol/semantic/anthropic_stream.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "velmor/core/json_dom.hpp"
#include "velmor/core/json_reader.hpp"
#include "velmor/core/json_writer.hpp"

namespace velmor::protocol::semantic {
namespace {

namespace dom = simdjson::dom;

struct ToolUse {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::string partial_json;
};

struct State {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<std::string> stop_reason;
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::optional<std::int64_t> cache_read_input_tokens;
  std::optional<std::int64_t> cache_creation_input_tokens;
  std::string text;
  std::string thinking;
  std::map<std::int64_t, ToolUse> tool_uses;
  std::map<std::int64_t, ToolUse> server_tool_uses;
  std::map<std::int64_t, json::Object> web_search_results;
};

std::optional<std::string> text_member(dom::element object, std::string_view key) {
  if (auto value = json::member(object, key)) {
    if (auto s = json::string_of(*value)) return std::string(*s);
  }
  return std::nullopt;
}

std::optional<std::int64_t> integer_member(dom::element object, std::string_view key) {
  if (auto value = json::member(object, key)) return json::int64_of(*value);
  return std::nullopt;
}

void append_text_member(std::string& out, dom::element object, std::string_view key) {
  if (auto value = json::member(object, key)) {
    if (auto s = json::string_of(*value)) out.append(*s);
  }
}

std::int64_t block_index(dom::element data) { return integer_member(data, "index").value_or(0); }

json::Value copy_or_null(dom::element object, std::string_view key) {
  auto value = json::member(object, key);
  return value ? json::to_value(*value) : json::Value();
}

void apply_event(State& state, std::string_view type, dom::element data) {
  if (type == "message_start") {
    auto message = json::member(data, "message");
    if (!message || !message->is_object()) return;
    state.id = text_member(*message, "id");
    state.model = text_member(*message, "model");
    if (auto usage = json::member(*message, "usage")) {
      state.input_tokens = integer_member(*usage, "input_tokens");
      state.output_tokens = integer_member(*usage, "output_tokens");
      state.cache_read_input_tokens = integer_member(*usage, "cache_read_input_tokens");
      state.cache_creation_input_tokens = integer_member(*usage, "cache_creation_input_tokens");
    }
  } else if (type == "message_delta") {
    if (auto delta = json::member(data, "delta")) {
      if (auto reason = text_member(*delta, "stop_reason")) state.stop_reason = std::move(reason);
    }
    if (auto usage = json::member(data, "usage")) {
      if (auto tokens = integer_member(*usage, "output_tokens")) state.output_tokens = tokens;
    }
  } else if (type == "content_block_start") {
    const std::int64_t index = block_index(data);
    auto block = json::member(data, "content_block");
    if (!block) return;
    const auto block_type = text_member(*block, "type");
    if (!block_type) return;
    if (*block_type == "tool_use" || *block_type == "server_tool_use") {
      auto& uses = *block_type == "tool_use" ? state.tool_uses : state.server_tool_uses;
      ToolUse& use = uses[index];
      use.id = text_member(*block, "id");
      use.name = text_member(*block, "name");
    } else if (*block_type == "web_search_tool_result") {
      json::Object result;
      result.push_back({"content", copy_or_null(*block, "content")});
      result.push_back({"tool_use_id", copy_or_null(*block, "tool_use_id")});
      state.web_search_results[index] = std::move(result);
    }
  } else if (type == "content_block_delta") {
    auto delta = json::member(data, "delta");
    if (!delta || !delta->is_object()) return;
    append_text_member(state.text, *delta, "text");
    append_text_member(state.thinking, *delta, "thinking");
    if (auto partial = json::member(*delta, "partial_json")) {
      if (auto s = json::string_of(*partial)) {
        const std::int64_t index = block_index(data);
        if (auto it = state.tool_uses.find(index); it != state.tool_uses.end()) {
          it->second.partial_json.append(*s);
        } else if (auto server = state.server_tool_uses.find(index); server != state.server_tool_uses.end()) {
          server->second.partial_json.append(*s);
        }
      }
    }
  }
}

json::Value count_or_null(const std::optional<std::int64_t>& count) {
  return count ? json::Value(*count) : json::Value();
}

json::Value text_or_null(std::optional<std::string>& text) {
  return text ? json::Value(std::move(*text)) : json::Value();
}

// Tool input that never completed, or is not JSON, becomes an empty object.
json::Value parse_input(const std::string& partial_json) {
  if (auto parsed = json::read(partial_json)) return std::move(*parsed);
  return json::Object{};
}

json::Value tool_use_block(ToolUse& use, const char* type) {
  json::Object block;
  block.reserve(4);
  block.push_back({"id", text_or_null(use.id)});
  block.push_back({"input", parse_input(use.partial_json)});
  block.push_back({"name", text_or_null(use.name)});
  block.push_back({"type", type});
  return block;
}

}  // namespace

std::string reassemble_anthropic(const std::vector<SseEvent>& events) {
  State state;
  for (const auto& event : events) {
    (void)json::with_dom(event.data, [&](dom::element data) {
      std::optional<std::string_view> type;
      if (event.event) {
        type = *event.event;
      } else if (auto member = json::member(data, "type")) {
        type = json::string_of(*member);
      }
      if (type) apply_event(state, *type, data);
    });
  }

  json::Array content;
  if (!state.thinking.empty()) {
    json::Object block;
    block.push_back({"thinking", std::move(state.thinking)});
    block.push_back({"type", "thinking"});
    content.push_back(std::move(block));
  }
  if (!state.text.empty()) {
    json::Object block;
    block.push_back({"text", std::move(state.text)});
    block.push_back({"type", "text"});
    content.push_back(std::move(block));
  }
  for (auto& [index, use] : state.tool_uses) content.push_back(tool_use_block(use, "tool_use"));
  for (auto& [index, use] : state.server_tool_uses) content.push_back(tool_use_block(use, "server_tool_use"));
  for (auto& [index, result] : state.web_search_results) {
    result.push_back({"type", "web_search_tool_result"});
    content.push_back(std::move(result));
  }

  json::Object usage;
  if (state.cache_creation_input_tokens) usage.push_back({"cache_creation_input_tokens", *state.cache_creation_input_tokens});
  if (state.cache_read_input_tokens) usage.push_back({"cache_read_input_tokens", *state.cache_read_input_tokens});
  usage.push_back({"input_tokens", count_or_null(state.input_tokens)});
  usage.push_back({"output_tokens", count_or_null(state.output_tokens)});

  json::Object message;
  message.push_back({"content", std::move(content)});
  message.push_back({"id", text_or_null(state.id)});
  message.push_back({"model", text_or_null(state.model)});
  message.push_back({"stop_reason", text_or_null(state.stop_reason)});
  message.push_back({"usage", std::move(usage)});
  return json::to_string(json::Value(std::move(message))).value_or(std::string());
}

}  // namespace velmor::protocol::semantic
