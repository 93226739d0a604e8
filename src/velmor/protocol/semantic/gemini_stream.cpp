/*
 * Folds the chunks of a streamed Gemini response into one response body, given either as SSE
 * events or as a JSON array. Each chunk is parsed on its own and applied to a shared State.
 * Candidates are kept in a std::map keyed by index, so the output lists them in ascending index
 * order. For the response-wide members, only a view of the last chunk's text that gives them is
 * kept, and that chunk is parsed again once, in folded(). The State therefore borrows the event
 * data or the body, and folded() must run before they go away. Output objects are built with keys
 * already in sorted order.
 */
#include "velmor/protocol/semantic/gemini_stream.hpp"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <utility>

#include "velmor/core/json_dom.hpp"
#include "velmor/core/json_writer.hpp"
#include "velmor/protocol/semantic/gemini_members.hpp"
#include "velmor/protocol/semantic/strict_reader.hpp"

namespace velmor::protocol::semantic {
namespace {

namespace dom = simdjson::dom;

// A text part being joined, or any other part as sent (`other`).
struct Part {
  // `other` is meaningful only when is_text is false. `text` and `thought` apply only when it is
  // true.
  bool is_text = false;
  bool thought = false;
  std::string text;
  json::Value other;
};

struct Candidate {
  std::vector<Part> parts;
  std::optional<std::string> role;
  // Kept as a JSON value of whatever type was sent, and written back unchanged.
  std::optional<json::Value> finish_reason;
};

// Members of the whole response that the last chunk giving them sets.
constexpr GeminiMember kLastWins[] = {kModelVersion, kPromptFeedback, kResponseId, kUsageMetadata};
constexpr std::size_t kLastWinsCount = std::size(kLastWins);

struct State {
  std::map<std::int64_t, Candidate> candidates;
  // The text of the last chunk giving each of kLastWins; its value is copied
  // once, at the end, rather than from every chunk.
  std::string_view last_chunk[kLastWinsCount];
};

// A null value never replaces an earlier one. For example, finishReason "STOP" in one chunk
// followed by null in the next keeps "STOP".
void take_last(std::optional<json::Value>& slot, Element object, GeminiMember member) {
  if (auto value = loose_member(object, member); value && !value->is_null()) slot = copy_value(*value);
}

bool is_thought(Element part) {
  bool flag = false;
  const auto thought = json::member(part, "thought");
  return thought && thought->get_bool().get(flag) == simdjson::SUCCESS && flag;
}

// A part whose "text" is missing or not a string is copied whole. Text joins onto the previous
// part only when that part is text with the same thought flag. For example, "Hel" then "lo" gives
// "Hello", while a non-text part or a change of thought flag starts a new part.
void apply_part(Candidate& candidate, Element part) {
  const auto text = json::member(part, "text");
  const auto s = text ? json::string_of(*text) : std::nullopt;
  if (!s) {
    candidate.parts.push_back(Part{false, false, {}, copy_value(part)});
    return;
  }
  const bool thought = is_thought(part);
  if (!candidate.parts.empty() && candidate.parts.back().is_text && candidate.parts.back().thought == thought) {
    candidate.parts.back().text.append(*s);
  } else {
    candidate.parts.push_back(Part{true, thought, std::string(*s), {}});
  }
}

// The role is taken from the first chunk that gives one, and later roles are ignored. A content
// that is not an object contributes nothing but does not stop the finish reason from being read.
void apply_candidate(Candidate& candidate, Element entry) {
  if (auto content = json::member(entry, "content"); content && content->is_object()) {
    if (!candidate.role) {
      if (auto role = loose_text(*content, "role")) candidate.role = std::string(*role);
    }
    if (auto parts = loose_array(*content, "parts")) {
      for (Element part : *parts) apply_part(candidate, part);
    }
  }
  take_last(candidate.finish_reason, entry, kFinishReason);
}

// One pass over the chunk's members, with loose_member()'s choices: the last
// member of a name; camelCase when given, else snake_case.
void apply_chunk(State& state, std::string_view text, Element chunk) {
  // A chunk that is not an object is ignored. Later duplicates of a member name overwrite earlier
  // ones in this scan, so the last one counts.
  dom::object members;
  if (chunk.get_object().get(members) != simdjson::SUCCESS) return;
  std::optional<Element> candidates;
  std::optional<Element> camel[kLastWinsCount], snake[kLastWinsCount];
  for (dom::key_value_pair member : members) {
    if (member.key == "candidates") {
      candidates = member.value;
      continue;
    }
    for (std::size_t i = 0; i < kLastWinsCount; ++i) {
      if (member.key == kLastWins[i].camel) camel[i] = member.value;
      if (member.key == kLastWins[i].snake) snake[i] = member.value;
    }
  }
  dom::array list;
  if (candidates && candidates->get_array().get(list) == simdjson::SUCCESS) {
    // An integer "index" picks the candidate; otherwise the position in this chunk does. For
    // example, [{no index},{"index":0}] sends both entries to candidate 0.
    std::int64_t position = 0;
    for (Element entry : list) {
      const auto index = json::member(entry, "index");
      const std::optional<std::int64_t> given = index ? json::int64_of(*index) : std::nullopt;
      apply_candidate(state.candidates[given.value_or(position)], entry);
      ++position;
    }
  }
  // Only the chunk text is recorded here. Within one chunk, a present camelCase value, even a null
  // one, hides the snake_case value.
  for (std::size_t i = 0; i < kLastWinsCount; ++i) {
    const std::optional<Element>& value = camel[i] ? camel[i] : snake[i];
    if (value && !value->is_null()) state.last_chunk[i] = text;
  }
}

void apply_text(State& state, std::string_view text) {
  (void)json::with_dom(text, [&](Element chunk) { apply_chunk(state, text, chunk); });
}

// Members in key order, so the writer need not sort.
json::Value part_object(Part& part) {
  // Moves out of `part`, so each Part can be written only once. A text part writes "thought" only
  // when the flag is true.
  if (!part.is_text) return std::move(part.other);
  json::Object out;
  out.push_back({"text", std::move(part.text)});
  if (part.thought) out.push_back({"thought", true});
  return out;
}

json::Value candidate_object(std::int64_t index, Candidate& candidate) {
  json::Array parts;
  parts.reserve(candidate.parts.size());
  for (Part& part : candidate.parts) parts.push_back(part_object(part));
  json::Object content;
  content.push_back({"parts", std::move(parts)});
  // A candidate that never gave a role is written with role "model".
  content.push_back({"role", candidate.role ? std::move(*candidate.role) : std::string("model")});
  json::Object out;
  out.push_back({"content", std::move(content)});
  if (candidate.finish_reason) out.push_back({"finishReason", std::move(*candidate.finish_reason)});
  out.push_back({"index", index});
  return out;
}

// "candidates" is left out when no chunk gave any. The response-wide members follow it in key
// order.
std::string folded(State& state) {
  json::Object body;
  if (!state.candidates.empty()) {
    json::Array candidates;
    candidates.reserve(state.candidates.size());
    for (auto& [index, candidate] : state.candidates) candidates.push_back(candidate_object(index, candidate));
    body.push_back({"candidates", std::move(candidates)});
  }
  // kLastWins is in key order.
  for (std::size_t i = 0; i < kLastWinsCount; ++i) {
    if (state.last_chunk[i].empty()) continue;
    std::optional<json::Value> value;
    (void)json::with_dom(state.last_chunk[i], [&](Element chunk) { take_last(value, chunk, kLastWins[i]); });
    if (value) body.push_back({std::string(kLastWins[i].camel), std::move(*value)});
  }
  // If serialising fails, the result is the empty string.
  return json::to_string(json::Value(std::move(body))).value_or(std::string());
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the JSON object or array starting at `begin`, found by counting
// brackets outside strings; npos when the text ends first. Whether what lies
// between is valid JSON is the parser's to tell.
std::size_t container_end(std::string_view text, std::size_t begin) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = begin; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skipping the character after a backslash keeps `\"` from ending the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

// Each event's data is parsed as one chunk. Events that do not parse as JSON objects are skipped
// by apply_text.
std::string reassemble_gemini(const std::vector<SseEvent>& events) {
  State state;
  for (const auto& event : events) apply_text(state, std::string_view(event.data));
  return folded(state);
}

std::optional<std::string> reassemble_gemini_array(std::string_view body, const Limits& /*limits*/) {
  std::size_t i = 0;
  while (i < body.size() && is_space(body[i])) ++i;
  // A body whose first non-space character is not '[', such as a whole response object, is not a
  // chunk array.
  if (i == body.size() || body[i] != '[') return std::nullopt;
  ++i;
  State state;
  while (i < body.size()) {
    const char c = body[i];
    // Commas and whitespace are skipped wherever they fall between chunks; their placement is not
    // checked.
    if (is_space(c) || c == ',') {
      ++i;
      continue;
    }
    if (c != '{') break;  // the array's end, or something no chunk starts with
    const std::size_t end = container_end(body, i);
    // An unfinished last chunk ends the fold, and the chunks before it are still used.
    if (end == std::string_view::npos) break;
    apply_text(state, body.substr(i, end - i));
    i = end;
  }
  // An array with no chunks still gives a folded object with no members.
  return folded(state);
}

}  // namespace velmor::protocol::semantic
