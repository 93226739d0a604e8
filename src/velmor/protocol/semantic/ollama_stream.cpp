/*
 * Rebuilds the single object Ollama returns when not streaming from a streamed body, so the
 * regular mapping can read it. reassemble_ollama splits the body into lines, parses each as a JSON
 * object and feeds it to apply_chunk. apply_chunk folds the chunk's members into one State and
 * passes any "message" object to apply_message. folded then writes that State out as one object
 * with a fixed member order. A line that fails to parse or is not an object abandons the whole
 * fold.
 */
#include "velmor/protocol/semantic/ollama_stream.hpp"

#include <cstdint>
#include <utility>

#include "velmor/core/json_dom.hpp"
#include "velmor/core/json_writer.hpp"
#include "velmor/protocol/semantic/strict_reader.hpp"

namespace velmor::protocol::semantic {
namespace {

namespace dom = simdjson::dom;

// Members whose last value counts, in key order.
constexpr std::string_view kLastTexts[] = {"created_at", "done_reason", "error", "model"};
// Positions here are the slots of State::counts and set the order in which folded writes them.
constexpr std::string_view kLastCounts[] = {"eval_count", "eval_duration", "load_duration", "prompt_eval_count",
                                            "prompt_eval_duration", "total_duration"};

// seen separates "never given" from "given as empty". Chunks that all carry "response":"" fold to
// "response":"", while chunks with no "response" leave it out.
struct Joined {
  bool seen = false;
  std::string text;

  void append(std::optional<std::string_view> value) {
    if (!value) return;
    seen = true;
    text.append(*value);
  }
};

// texts and counts run parallel to kLastTexts and kLastCounts. has_message turns true once any
// chunk has a "message" object, even an empty one.
struct State {
  std::optional<std::string> texts[std::size(kLastTexts)];
  std::optional<std::int64_t> counts[std::size(kLastCounts)];
  std::optional<bool> done;
  bool has_message = false;
  std::optional<std::string> role;
  Joined content, message_thinking, response, thinking;
  json::Array tool_calls;
};

template <std::size_t N>
std::size_t index_of(const std::string_view (&keys)[N], std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i] == key) return i;
  }
  // N marks "not listed"; callers compare against it.
  return N;
}

// Members of an unexpected type are ignored rather than failing the stream.
void apply_message(State& state, dom::object message) {
  state.has_message = true;
  std::optional<std::string_view> role, content, thinking;
  std::optional<dom::array> calls;
  for (auto [key, value] : message) {
    if (key == "content") {
      if (auto text = json::string_of(value)) content = text;
    } else if (key == "thinking") {
      if (auto text = json::string_of(value)) thinking = text;
    } else if (key == "role") {
      if (auto text = json::string_of(value)) role = text;
    } else if (key == "tool_calls") {
      dom::array list;
      if (value.get_array().get(list) == simdjson::SUCCESS) calls = list;
    }
  }
  // Only the first role given counts; later chunks cannot change it.
  if (!state.role && role) state.role = std::string(*role);
  state.content.append(content);
  state.message_thinking.append(thinking);
  if (calls) {
    // Each call is copied because State outlives the line's parse. Calls build up across chunks,
    // so a chunk with two calls followed by one with a single call gives three entries.
    for (dom::element call : *calls) state.tool_calls.push_back(copy_value(call));
  }
}

// One pass over the chunk's members (stream chunks are many and small); of a
// member given twice in one chunk, the later readable one counts.
void apply_chunk(State& state, dom::object chunk) {
  std::optional<std::string_view> response, thinking;
  std::optional<dom::object> message;
  for (auto [key, value] : chunk) {
    if (key == "message") {
      dom::object object;
      if (value.get_object().get(object) == simdjson::SUCCESS) message = object;
    } else if (key == "response") {
      if (auto text = json::string_of(value)) response = text;
    } else if (key == "thinking") {
      if (auto text = json::string_of(value)) thinking = text;
    } else if (key == "done") {
      bool flag = false;
      // A "done" that is not a boolean leaves the earlier value in place.
      if (value.get_bool().get(flag) == simdjson::SUCCESS) state.done = flag;
    } else if (std::size_t i = index_of(kLastTexts, key); i < std::size(kLastTexts)) {
      // Assigned in place: every chunk repeats these.
      if (auto text = json::string_of(value)) (state.texts[i] ? *state.texts[i] : state.texts[i].emplace()).assign(*text);
    } else if (std::size_t j = index_of(kLastCounts, key); j < std::size(kLastCounts)) {
      // Only integer values replace the count; other types keep the previous one.
      if (auto count = json::int64_of(value)) state.counts[j] = count;
    }
  }
  state.response.append(response);
  state.thinking.append(thinking);
  if (message) apply_message(state, *message);
}

// Moves the joined texts and tool calls out of state, so the fold is written once. A failed write
// gives an empty string rather than nullopt.
std::string folded(State& state) {
  json::Object out;
  for (std::size_t i = 0; i < std::size(kLastTexts); ++i) {
    if (state.texts[i]) out.push_back({std::string(kLastTexts[i]), std::move(*state.texts[i])});
  }
  for (std::size_t i = 0; i < std::size(kLastCounts); ++i) {
    if (state.counts[i]) out.push_back({std::string(kLastCounts[i]), *state.counts[i]});
  }
  if (state.done) out.push_back({"done", *state.done});
  if (state.response.seen) out.push_back({"response", std::move(state.response.text)});
  if (state.thinking.seen) out.push_back({"thinking", std::move(state.thinking.text)});
  if (state.has_message) {
    json::Object message;
    // A message always has its content, as the API sends it.
    message.push_back({"content", std::move(state.content.text)});
    if (state.role) message.push_back({"role", std::move(*state.role)});
    if (state.message_thinking.seen) message.push_back({"thinking", std::move(state.message_thinking.text)});
    // tool_calls is written only when some chunk supplied at least one call.
    if (!state.tool_calls.empty()) message.push_back({"tool_calls", std::move(state.tool_calls)});
    out.push_back({"message", std::move(message)});
  }
  return json::to_string(json::Value(std::move(out))).value_or(std::string());
}

}  // namespace

std::optional<std::string> reassemble_ollama(std::string_view body, const Limits& /*limits*/) {
  // Fast exit for the common plain body: at most one line.
  const std::size_t first_end = body.find('\n');
  // A body with no LF, or whose only LF is its last byte (e.g. "{...}\n"), is a plain response.
  if (first_end == std::string_view::npos || first_end + 1 == body.size()) return std::nullopt;

  State state;
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? body.size() : end + 1;
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(start, end - start);
    // A CR is stripped only when an LF follows it; on a last line without an LF it is kept.
    if (!line.empty() && line.back() == '\r' && end < body.size()) line.remove_suffix(1);
    bool object = false;
    const bool parsed = json::with_dom(line, [&](dom::element root) {
      dom::object chunk;
      if (root.get_object().get(chunk) != simdjson::SUCCESS) return;
      object = true;
      apply_chunk(state, chunk);
    });
    // An empty line fails to parse, so a blank line anywhere, including a doubled final LF, makes
    // the body not a stream.
    if (!parsed || !object) return std::nullopt;
    ++lines;
    start = next;
  }
  if (lines < 2) return std::nullopt;
  return folded(state);
}

}  // namespace velmor::protocol::semantic
