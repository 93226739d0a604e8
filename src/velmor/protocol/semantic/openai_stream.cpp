#include "velmor/protocol/semantic/openai_stream.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "velmor/core/json_dom.hpp"
#include "velmor/core/json_writer.hpp"

namespace velmor::protocol::semantic {
namespace {

namespace dom = simdjson::dom;

struct ToolCall {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::string arguments;
};

struct State {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<std::string> finish_reason;
  std::optional<json::Value> usage;
  std::string content;
  std::map<std::int64_t, ToolCall> tool_calls;
};

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

json::Value text_or_null(std::optional<std::string>& text) {
  return text ? json::Value(std::move(*text)) : json::Value();
}

void take_first_text(std::optional<std::string>& slot, dom::element object, std::string_view key) {
  if (slot) return;
  if (auto value = json::member(object, key)) {
    if (auto s = json::string_of(*value)) slot = std::string(*s);
  }
}

void apply_tool_call(State& state, dom::element delta) {
  const auto index_value = json::member(delta, "index");
  const std::int64_t index = index_value ? json::int64_of(*index_value).value_or(0) : 0;
  ToolCall& call = state.tool_calls[index];
  take_first_text(call.id, delta, "id");
  const auto function = json::member(delta, "function");
  if (!function || !function->is_object()) return;
  take_first_text(call.name, *function, "name");
  if (auto arguments = json::member(*function, "arguments")) {
    if (auto s = json::string_of(*arguments)) call.arguments.append(*s);
  }
}

void apply_chunk(State& state, dom::element chunk) {
  take_first_text(state.id, chunk, "id");
  take_first_text(state.model, chunk, "model");
  if (auto choices = json::member(chunk, "choices"); choices && choices->is_array()) {
    dom::array list = choices->get_array().value_unsafe();
    if (list.begin() != list.end()) {
      dom::element first = *list.begin();
      if (auto delta = json::member(first, "delta")) {
        if (auto content = json::member(*delta, "content")) {
          if (auto s = json::string_of(*content)) state.content.append(*s);
        }
        if (auto calls = json::member(*delta, "tool_calls"); calls && calls->is_array()) {
          const dom::array list_of_calls = calls->get_array().value_unsafe();
          for (dom::element call : list_of_calls) apply_tool_call(state, call);
        }
      }
      if (auto reason = json::member(first, "finish_reason")) {
        if (auto s = json::string_of(*reason)) state.finish_reason = std::string(*s);
      }
    }
  }
  if (auto usage = json::member(chunk, "usage"); usage && !usage->is_null()) state.usage = json::to_value(*usage);
}

}  // namespace

std::string reassemble_openai(const std::vector<SseEvent>& events) {
  State state;
  for (const auto& event : events) {
    if (trim(event.data) == "[DONE]") continue;
    (void)json::with_dom(event.data, [&](dom::element chunk) { apply_chunk(state, chunk); });
  }

  // Members in key order, so the writer need not sort.
  json::Object message;
  message.push_back({"content", std::move(state.content)});
  message.push_back({"role", "assistant"});
  if (!state.tool_calls.empty()) {
    json::Array calls;
    calls.reserve(state.tool_calls.size());
    for (auto& [index, call] : state.tool_calls) {
      json::Object function;
      function.push_back({"arguments", std::move(call.arguments)});
      function.push_back({"name", text_or_null(call.name)});
      json::Object entry;
      entry.push_back({"function", std::move(function)});
      entry.push_back({"id", text_or_null(call.id)});
      entry.push_back({"type", "function"});
      calls.push_back(std::move(entry));
    }
    message.push_back({"tool_calls", std::move(calls)});
  }
  json::Object choice;
  choice.push_back({"finish_reason", text_or_null(state.finish_reason)});
  choice.push_back({"message", std::move(message)});
  json::Array choices;
  choices.push_back(std::move(choice));
  json::Object body;
  body.push_back({"choices", std::move(choices)});
  body.push_back({"id", text_or_null(state.id)});
  body.push_back({"model", text_or_null(state.model)});
  if (state.usage) body.push_back({"usage", std::move(*state.usage)});
  return json::to_string(json::Value(std::move(body))).value_or(std::string());
}

}  // namespace velmor::protocol::semantic
