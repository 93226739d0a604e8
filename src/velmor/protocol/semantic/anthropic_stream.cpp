/*
 * Rebuilds one Anthropic message from a sequence of server-sent events. reassemble_anthropic
 * parses each event's data and takes its type from the SSE event name, or else from the data's
 * "type" member. apply_event folds each event into a single State: message_start sets id, model
 * and counts; message_delta updates the stop reason and counts; content_block_start and
 * content_block_delta build Block entries keyed by index. After the last event, block_value turns
 * each Block into the object a non-streamed response would hold, and the whole message is written
 * as JSON text. Event order matters, because later deltas append to earlier text and later counts
 * replace earlier ones.
 */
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

// One content block: the object it started as (absent for a block that only
// deltas opened) and what its deltas carried.
struct Block {
  // Comes from the start object or, for a block opened by a delta, is "text" or "thinking". It
  // decides which deltas apply to the block.
  std::string type;
  // block_value moves this out, so each block can be turned into a value only once.
  std::optional<json::Object> start;
  std::string text;  // "text" of a text block, "thinking" of a thinking block
  // Each signature delta replaces the previous one.
  std::optional<std::string> signature;
  // Tool input fragments are joined as raw text and parsed only after the last one has arrived.
  std::string partial_json;
  // Citation objects from text deltas, in arrival order.
  json::Array citations;
};

struct State {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<std::string> stop_reason;
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::optional<std::int64_t> cache_read_input_tokens;
  std::optional<std::int64_t> cache_creation_input_tokens;
  // std::map keeps blocks sorted by index, so content comes out in index order whatever order the
  // events arrived in.
  std::map<std::int64_t, Block> blocks;
};

// The order must match count_slot's switch: position 0 is input_tokens and position 3 is
// cache_creation_input_tokens.
constexpr std::string_view kTokenCounts[] = {"input_tokens", "output_tokens", "cache_read_input_tokens",
                                             "cache_creation_input_tokens"};

// Every index from 3 up maps to cache_creation_input_tokens; callers pass only indexes below the
// size of kTokenCounts.
std::optional<std::int64_t>& count_slot(State& state, std::size_t which) {
  switch (which) {
    case 0: return state.input_tokens;
    case 1: return state.output_tokens;
    case 2: return state.cache_read_input_tokens;
    default: return state.cache_creation_input_tokens;
  }
}

std::optional<std::string_view> text_view(dom::element object, std::string_view key) {
  if (auto value = json::member(object, key)) return json::string_of(*value);
  return std::nullopt;
}

std::optional<std::string> text_member(dom::element object, std::string_view key) {
  if (auto s = text_view(object, key)) return std::string(*s);
  return std::nullopt;
}

std::optional<std::int64_t> integer_member(dom::element object, std::string_view key) {
  if (auto value = json::member(object, key)) return json::int64_of(*value);
  return std::nullopt;
}

// A missing or non-integer index falls back to 0, so all such events land on block 0.
std::int64_t block_index(const std::optional<dom::element>& index) {
  return index ? json::int64_of(*index).value_or(0) : 0;
}

bool tracks_tool_input(std::string_view type) { return type == "tool_use" || type == "server_tool_use"; }

// A later start for an index that already exists replaces its type and start object but keeps the
// text, input and citations gathered so far.
void start_block(State& state, dom::element data) {
  const auto [started, index] = json::members(data, {"content_block", "index"});
  if (!started || !started->is_object()) return;
  Block& block = state.blocks[block_index(index)];
  block.type = text_view(*started, "type").value_or(std::string_view());
  // started was checked to be an object, so as_object on its copy is expected to be non-null.
  json::Value copy = json::to_value(*started);
  block.start = std::move(*copy.as_object());
}

std::optional<std::string_view> string_of(const std::optional<dom::element>& value) {
  return value ? json::string_of(*value) : std::nullopt;
}

void apply_delta(State& state, dom::element data) {
  const auto [delta, index] = json::members(data, {"delta", "index"});
  if (!delta || !delta->is_object()) return;
  const auto [text, thinking, citation, signature, partial_json] =
      json::members(*delta, {"text", "thinking", "citation", "signature", "partial_json"});
  // A delta for an index that never started a block still counts when it
  // carries text or thinking: it opens a block of that kind.
  const std::int64_t at = block_index(index);
  // For example, a delta with index 3 and text "Hi" and no earlier start opens block 3 of type
  // "text" holding "Hi". A partial_json delta for an unknown index is dropped.
  auto it = state.blocks.find(at);
  if (it == state.blocks.end()) {
    std::string_view type;
    if (string_of(text)) {
      type = "text";
    } else if (string_of(thinking)) {
      type = "thinking";
    } else {
      return;
    }
    // try_emplace leaves the start object absent, so block_value later adds the "type" member
    // itself.
    it = state.blocks.try_emplace(at).first;
    it->second.type = type;
  }
  Block& block = it->second;
  // A delta that does not fit the block's type changes nothing; for example, thinking text on a
  // text block is ignored.
  if (block.type == "text") {
    if (auto s = string_of(text)) block.text.append(*s);
    if (citation && citation->is_object()) block.citations.push_back(json::to_value(*citation));
  } else if (block.type == "thinking") {
    if (auto s = string_of(thinking)) block.text.append(*s);
    if (auto s = string_of(signature)) block.signature = std::string(*s);
  } else if (tracks_tool_input(block.type)) {
    if (auto s = string_of(partial_json)) block.partial_json.append(*s);
  }
}

void apply_event(State& state, std::string_view type, dom::element data) {
  if (type == "message_start") {
    auto message = json::member(data, "message");
    if (!message || !message->is_object()) return;
    // Overwritten even when missing, so a repeated message_start replaces the earlier id and
    // model.
    state.id = text_member(*message, "id");
    state.model = text_member(*message, "model");
    // Each count is set to what this usage holds, or cleared when absent. Without a usage object
    // the earlier counts stay.
    if (auto usage = json::member(*message, "usage")) {
      for (std::size_t i = 0; i < std::size(kTokenCounts); ++i)
        count_slot(state, i) = integer_member(*usage, kTokenCounts[i]);
    }
  } else if (type == "message_delta") {
    const auto [delta, usage] = json::members(data, {"delta", "usage"});
    if (delta) {
      // Only a string stop_reason replaces the earlier one; null or absent leaves it as it was.
      if (auto reason = text_member(*delta, "stop_reason")) state.stop_reason = std::move(reason);
    }
    // The counts of a message delta are running totals: each one given replaces the earlier one.
    if (usage) {
      for (std::size_t i = 0; i < std::size(kTokenCounts); ++i) {
        if (auto tokens = integer_member(*usage, kTokenCounts[i])) count_slot(state, i) = tokens;
      }
    }
  } else if (type == "content_block_start") {
    start_block(state, data);
  } else if (type == "content_block_delta") {
    apply_delta(state, data);
  }
}

json::Value count_or_null(const std::optional<std::int64_t>& count) {
  return count ? json::Value(*count) : json::Value();
}

// Moves the text out of the state, which is not read again afterwards.
json::Value text_or_null(std::optional<std::string>& text) {
  return text ? json::Value(std::move(*text)) : json::Value();
}

// Tool input that never completed, or is not JSON, becomes an empty object.
json::Value parse_input(const std::string& partial_json) {
  if (auto parsed = json::read(partial_json)) return std::move(*parsed);
  return json::Object{};
}

// The last member named `key` of an object under construction.
json::Value* find_member(json::Object& object, std::string_view key) {
  // The whole object is scanned so that the last of any repeated keys wins.
  json::Value* found = nullptr;
  for (auto& member : object) {
    if (member.key == key) found = &member.value;
  }
  return found;
}

// The text a block started with under `key`, followed by what its deltas added.
std::string joined_text(json::Object& start, std::string_view key, std::string& added) {
  json::Value* started = find_member(start, key);
  // Without a string under key, the deltas alone form the text. With one, it is prefixed: a start
  // of "A" plus deltas "B" and "C" gives "ABC".
  if (!started || !started->as_string()) return std::move(added);
  return *started->as_string() + added;
}

// The block as the message would hold it had it not been streamed.
json::Value block_value(Block& block) {
  // The start object is moved out; the block's collected strings are consumed below as well.
  json::Object out = block.start ? std::move(*block.start) : json::Object{};
  if (block.type == "text") {
    json::set_member(out, "text", joined_text(out, "text", block.text));
    if (!block.citations.empty()) {
      json::Value* earlier = find_member(out, "citations");
      // An existing citations array is extended in place; otherwise the member is set to the delta
      // citations.
      if (json::Array* list = earlier ? earlier->as_array() : nullptr) {
        for (auto& citation : block.citations) list->push_back(std::move(citation));
      } else {
        json::set_member(out, "citations", std::move(block.citations));
      }
    }
  } else if (block.type == "thinking") {
    json::set_member(out, "thinking", joined_text(out, "thinking", block.text));
    if (block.signature) json::set_member(out, "signature", std::move(*block.signature));
  } else if (tracks_tool_input(block.type)) {
    // Input arrives only as deltas; a block without any keeps what it started with.
    if (!block.partial_json.empty() || !find_member(out, "input")) {
      json::set_member(out, "input", parse_input(block.partial_json));
    }
  }
  // Blocks opened by deltas get a "type" member, so every block in content has one.
  if (!block.start) json::set_member(out, "type", block.type);
  return out;
}

}  // namespace

std::string reassemble_anthropic(const std::vector<SseEvent>& events) {
  State state;
  // One parser is reused for every event.
  json::DomReader reader;
  for (const auto& event : events) {
    (void)reader.read(event.data, event.padded, [&](dom::element data) {
      std::optional<std::string_view> type;
      // The SSE event name takes precedence over the data's own "type" member.
      if (event.event) {
        type = *event.event;
      } else {
        type = text_view(data, "type");
      }
      if (type) apply_event(state, *type, data);
    });
  }

  json::Array content;
  content.reserve(state.blocks.size());
  for (auto& [index, block] : state.blocks) content.push_back(block_value(block));

  json::Object usage;
  // Members are pushed in alphabetical order. The cache counts appear only when known, while input
  // and output counts are always present, null when unknown.
  if (state.cache_creation_input_tokens)
    usage.push_back({"cache_creation_input_tokens", *state.cache_creation_input_tokens});
  if (state.cache_read_input_tokens) usage.push_back({"cache_read_input_tokens", *state.cache_read_input_tokens});
  usage.push_back({"input_tokens", count_or_null(state.input_tokens)});
  usage.push_back({"output_tokens", count_or_null(state.output_tokens)});

  json::Object message;
  message.push_back({"content", std::move(content)});
  message.push_back({"id", text_or_null(state.id)});
  message.push_back({"model", text_or_null(state.model)});
  message.push_back({"stop_reason", text_or_null(state.stop_reason)});
  message.push_back({"usage", std::move(usage)});
  // A failed serialisation yields an empty string.
  return json::to_string(json::Value(std::move(message))).value_or(std::string());
}

}  // namespace velmor::protocol::semantic
