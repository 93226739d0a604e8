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

// One choice of the completion, gathered from the deltas that carry its index.
struct Choice {
  std::optional<std::string> finish_reason;
  std::string content;
  std::optional<std::string> refusal;
  std::map<std::int64_t, ToolCall> tool_calls;
};

struct State {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<json::Value> usage;
  std::map<std::int64_t, Choice> choices;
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

// The member "index" as a signed 64-bit integer; 0 when missing or not one.
std::int64_t index_of(dom::element object) {
  const auto value = json::member(object, "index");
  return value ? json::int64_of(*value).value_or(0) : 0;
}

void append_text(std::string& out, dom::element object, std::string_view key) {
  if (auto value = json::member(object, key)) {
    if (auto s = json::string_of(*value)) out.append(*s);
  }
}

void apply_tool_call(Choice& choice, dom::element delta) {
  ToolCall& call = choice.tool_calls[index_of(delta)];
  take_first_text(call.id, delta, "id");
  const auto function = json::member(delta, "function");
  if (!function || !function->is_object()) return;
  take_first_text(call.name, *function, "name");
  append_text(call.arguments, *function, "arguments");
}

void apply_choice(State& state, dom::element entry) {
  Choice& choice = state.choices[index_of(entry)];
  if (auto delta = json::member(entry, "delta")) {
    append_text(choice.content, *delta, "content");
    if (auto refusal = json::member(*delta, "refusal")) {
      if (auto s = json::string_of(*refusal)) {
        if (!choice.refusal) choice.refusal.emplace();
        choice.refusal->append(*s);
      }
    }
    if (auto calls = json::member(*delta, "tool_calls"); calls && calls->is_array()) {
      const dom::array list = calls->get_array().value_unsafe();
      for (dom::element call : list) apply_tool_call(choice, call);
    }
  }
  if (auto reason = json::member(entry, "finish_reason")) {
    if (auto s = json::string_of(*reason)) choice.finish_reason = std::string(*s);
  }
}

void apply_chunk(State& state, dom::element chunk) {
  take_first_text(state.id, chunk, "id");
  take_first_text(state.model, chunk, "model");
  if (auto choices = json::member(chunk, "choices"); choices && choices->is_array()) {
    const dom::array list = choices->get_array().value_unsafe();
    for (dom::element entry : list) apply_choice(state, entry);
  }
  if (auto usage = json::member(chunk, "usage"); usage && !usage->is_null()) state.usage = json::to_value(*usage);
}

// Members in key order, so the writer need not sort.
json::Value choice_object(Choice& choice) {
  json::Object message;
  message.push_back({"content", std::move(choice.content)});
  if (choice.refusal) message.push_back({"refusal", std::move(*choice.refusal)});
  message.push_back({"role", "assistant"});
  if (!choice.tool_calls.empty()) {
    json::Array calls;
    calls.reserve(choice.tool_calls.size());
    for (auto& [index, call] : choice.tool_calls) {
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
  json::Object out;
  out.push_back({"finish_reason", text_or_null(choice.finish_reason)});
  out.push_back({"message", std::move(message)});
  return out;
}

}  // namespace

std::string reassemble_openai(const std::vector<SseEvent>& events) {
  State state;
  for (const auto& event : events) {
    if (trim(event.data) == "[DONE]") continue;
    (void)json::with_dom(event.data, [&](dom::element chunk) { apply_chunk(state, chunk); });
  }
  if (state.choices.empty()) state.choices.try_emplace(0);

  json::Array choices;
  choices.reserve(state.choices.size());
  for (auto& [index, choice] : state.choices) choices.push_back(choice_object(choice));
  json::Object body;
  body.push_back({"choices", std::move(choices)});
  body.push_back({"id", text_or_null(state.id)});
  body.push_back({"model", text_or_null(state.model)});
  if (state.usage) body.push_back({"usage", std::move(*state.usage)});
  return json::to_string(json::Value(std::move(body))).value_or(std::string());
}

}  // namespace velmor::protocol::semantic
