/*
 * Rebuilds one chat-completion body from streamed chunks. reassemble_openai skips end markers,
 * parses each remaining event and folds it into State through apply_chunk, apply_choice and
 * apply_tool_call. State keeps the first id and model, the last usage, and for each choice index
 * the concatenated content, refusal and tool-call argument text. choice_object then writes each
 * choice with its members in a fixed order, and the whole body is serialized once.
 */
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
  // The last string finish reason seen for this choice wins.
  std::optional<std::string> finish_reason;
  std::string content;
  // Stays nullopt until a refusal string arrives, so a stream without refusal deltas writes no
  // refusal member.
  std::optional<std::string> refusal;
  // Keyed by tool-call index; the map keeps calls in ascending order.
  std::map<std::int64_t, ToolCall> tool_calls;
};

struct State {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<json::Value> usage;
  std::map<std::int64_t, Choice> choices;
};

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }  // " \t\n\v\f\r"

// The end-of-stream marker, with white space around it or not.
bool is_done_marker(std::string_view data) {
  while (!data.empty() && is_space(data.front())) data.remove_prefix(1);
  while (!data.empty() && is_space(data.back())) data.remove_suffix(1);
  // For example, " [DONE]\n" matches after trimming.
  return data == "[DONE]";
}

json::Value text_or_null(std::optional<std::string>& text) {
  // Moves the text out, so each slot is meant to be written only once.
  return text ? json::Value(std::move(*text)) : json::Value();
}

using Found = std::optional<dom::element>;

void take_first_text(std::optional<std::string>& slot, const Found& value) {
  // The first string wins. A non-string value leaves the slot empty, so a later string can still
  // fill it.
  if (slot || !value) return;
  if (auto s = json::string_of(*value)) slot = std::string(*s);
}

// An "index" member as a signed 64-bit integer; 0 when missing or not one.
std::int64_t index_of(const Found& value) { return value ? json::int64_of(*value).value_or(0) : 0; }

void append_text(std::string& out, const Found& value) {
  if (!value) return;
  if (auto s = json::string_of(*value)) out.append(*s);
}

void apply_tool_call(Choice& choice, dom::element delta) {
  const auto [index, id, function] = json::members(delta, {"index", "id", "function"});
  // A missing index counts as 0, so unindexed tool-call deltas all merge into call 0.
  ToolCall& call = choice.tool_calls[index_of(index)];
  take_first_text(call.id, id);
  // Without a function object, only the id is taken from this delta.
  if (!function || !function->is_object()) return;
  const auto [name, arguments] = json::members(*function, {"name", "arguments"});
  take_first_text(call.name, name);
  // Argument fragments concatenate: '{"a":' followed by '1}' gives '{"a":1}'.
  append_text(call.arguments, arguments);
}

void apply_choice(State& state, dom::element entry) {
  const auto [index, delta, finish_reason] = json::members(entry, {"index", "delta", "finish_reason"});
  // The choice is created even without a delta, so a chunk carrying only a finish_reason still
  // yields a choice.
  Choice& choice = state.choices[index_of(index)];
  if (delta) {
    const auto [content, refusal, tool_calls] = json::members(*delta, {"content", "refusal", "tool_calls"});
    append_text(choice.content, content);
    if (refusal) {
      if (auto s = json::string_of(*refusal)) {
        // An empty string is placed first, so even an empty refusal fragment produces a refusal
        // member.
        if (!choice.refusal) choice.refusal.emplace();
        choice.refusal->append(*s);
      }
    }
    if (tool_calls && tool_calls->is_array()) {
      // value_unsafe is reached only after the is_array check above.
      const dom::array list = tool_calls->get_array().value_unsafe();
      for (dom::element call : list) apply_tool_call(choice, call);
    }
  }
  if (finish_reason) {
    // A null finish_reason does not clear one seen earlier.
    if (auto s = json::string_of(*finish_reason)) choice.finish_reason = std::string(*s);
  }
}

void apply_chunk(State& state, dom::element chunk) {
  const auto [id, model, choices, usage] = json::members(chunk, {"id", "model", "choices", "usage"});
  take_first_text(state.id, id);
  take_first_text(state.model, model);
  if (choices && choices->is_array()) {
    const dom::array list = choices->get_array().value_unsafe();
    for (dom::element entry : list) apply_choice(state, entry);
  }
  // A null usage is ignored, so a later usage: null chunk does not erase earlier usage; the last
  // non-null usage wins.
  if (usage && !usage->is_null()) state.usage = json::to_value(*usage);
}

// Members in key order, so the writer need not sort.
json::Value choice_object(Choice& choice) {
  json::Object message;
  // content is always written, as an empty string when no content delta came.
  message.push_back({"content", std::move(choice.content)});
  if (choice.refusal) message.push_back({"refusal", std::move(*choice.refusal)});
  message.push_back({"role", "assistant"});
  if (!choice.tool_calls.empty()) {
    json::Array calls;
    calls.reserve(choice.tool_calls.size());
    for (auto& [index, call] : choice.tool_calls) {
      json::Object function;
      function.push_back({"arguments", std::move(call.arguments)});
      // name and id are null when no delta supplied a string for them.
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
  json::DomReader reader;
  for (const auto& event : events) {
    if (is_done_marker(event.data)) continue;
    (void)reader.read(event.data, event.padded, [&](dom::element chunk) { apply_chunk(state, chunk); });
  }
  // A stream with no choices still yields one choice, with empty content and a null finish_reason.
  if (state.choices.empty()) state.choices.try_emplace(0);

  json::Array choices;
  choices.reserve(state.choices.size());
  for (auto& [index, choice] : state.choices) choices.push_back(choice_object(choice));
  json::Object body;
  body.push_back({"choices", std::move(choices)});
  body.push_back({"id", text_or_null(state.id)});
  body.push_back({"model", text_or_null(state.model)});
  if (state.usage) body.push_back({"usage", std::move(*state.usage)});
  // A serialization failure yields an empty string.
  return json::to_string(json::Value(std::move(body))).value_or(std::string());
}

}  // namespace velmor::protocol::semantic
