/*
 * Rebuilds the single Converse response JSON from a ConverseStream event sequence.
 * reassemble_bedrock_converse decodes the event-stream frames and hands each event's JSON payload
 * to apply_event. apply_event routes it to start_block or apply_delta, or records the role, stop
 * reason and usage, all in one shared State. block_value then renders each accumulated Block.
 * Blocks are keyed by contentBlockIndex, so events for different blocks may arrive interleaved.
 */
#include "velmor/protocol/semantic/bedrock_converse_stream.hpp"

#include <cstdint>
#include <map>
#include <utility>

#include "velmor/core/json_dom.hpp"
#include "velmor/core/json_writer.hpp"
#include "velmor/protocol/aws_event_stream.hpp"
#include "velmor/protocol/semantic/strict_reader.hpp"

namespace velmor::protocol::semantic {
namespace {

namespace dom = simdjson::dom;

// One content block; its kind is set by what first names it (a start or a delta).
struct Block {
  // A block still none at the end is rendered as a text block.
  enum class Kind { none, text, tool_use, reasoning, other } kind = Kind::none;
  std::string text;  // text, reasoning text, or tool input JSON fragments
  // Optional so absent members are left out of the output; signature and redacted grow fragment by
  // fragment across deltas.
  std::optional<std::string> tool_use_id, name, signature, redacted;
  std::string other_name;  // a block of another kind, kept as it started
  json::Value other;
};

struct State {
  std::optional<std::string> role, stop_reason;
  json::Value usage;  // null until metadata carries it
  // std::map keeps blocks in ascending index order, so content follows contentBlockIndex and not
  // arrival order: deltas for index 1 and then 0 still put block 0 first.
  std::map<std::int64_t, Block> blocks;
};

// A missing or non-integer contentBlockIndex falls back to 0, and operator[] creates an empty
// Block the first time an index is seen.
Block& block_at(State& state, Element data) {
  std::int64_t index = 0;
  if (auto value = json::member(data, "contentBlockIndex")) index = json::int64_of(*value).value_or(0);
  return state.blocks[index];
}

void start_block(State& state, Element data) {
  auto start = loose_object(data, "start");
  if (!start) return;
  dom::object members;
  if (start->get_object().get(members) != simdjson::SUCCESS) return;
  // Only the first member of start is read, since the loop returns after it; an empty start object
  // adds no block.
  for (dom::key_value_pair pair : members) {
    Block& block = block_at(state, data);
    // toolUse sets the kind even over one a delta already set, while any other member only claims
    // a block no event has named yet, keeping that member's name and value verbatim.
    if (pair.key == "toolUse") {
      block.kind = Block::Kind::tool_use;
      block.tool_use_id = loose_text_copy(pair.value, "toolUseId");
      block.name = loose_text_copy(pair.value, "name");
    } else if (block.kind == Block::Kind::none) {
      block.kind = Block::Kind::other;
      block.other_name = std::string(pair.key);
      block.other = json::to_value(pair.value);
    }
    return;
  }
}

void apply_delta(State& state, Element data) {
  auto delta = loose_object(data, "delta");
  if (!delta) return;
  // Taken before the delta kind is checked, so a delta with none of the known members still adds
  // an empty block.
  Block& block = block_at(state, data);
  // Claims the block for kind when it is still none and reports whether the block is that kind; a
  // delta of another kind is dropped.
  auto opens = [&](Block::Kind kind) {
    if (block.kind == Block::Kind::none) block.kind = kind;
    return block.kind == kind;
  };
  // text is checked first, so any toolUse or reasoningContent beside it in the same delta is
  // ignored.
  if (auto text = loose_text(*delta, "text")) {
    if (opens(Block::Kind::text)) block.text.append(*text);
  } else if (auto tool = loose_object(*delta, "toolUse")) {
    // Input fragments are joined raw here and parsed only once, in tool_input.
    if (auto input = loose_text(*tool, "input"); input && opens(Block::Kind::tool_use)) block.text.append(*input);
  } else if (auto reasoning = loose_object(*delta, "reasoningContent")) {
    if (!opens(Block::Kind::reasoning)) return;
    if (auto part = loose_text(*reasoning, "text")) block.text.append(*part);
    if (auto signature = loose_text(*reasoning, "signature")) {
      // Starts the signature empty on its first fragment so later fragments append to it.
      if (!block.signature) block.signature.emplace();
      block.signature->append(*signature);
    }
    if (auto redacted = loose_text(*reasoning, "redactedContent")) {
      if (!block.redacted) block.redacted.emplace();
      block.redacted->append(*redacted);
    }
  }
}

void apply_event(State& state, std::string_view type, Element data) {
  if (type == "contentBlockDelta") {
    apply_delta(state, data);
  } else if (type == "contentBlockStart") {
    start_block(state, data);
  } else if (type == "messageStart") {
    // Applied only when present, so an event without the member leaves an earlier value in place;
    // later events of the same type overwrite it.
    if (auto role = loose_text_copy(data, "role")) state.role = std::move(role);
  } else if (type == "messageStop") {
    if (auto reason = loose_text_copy(data, "stopReason")) state.stop_reason = std::move(reason);
  } else if (type == "metadata") {
    if (auto usage = loose_object(data, "usage")) state.usage = json::to_value(*usage);
  }
}

// Tool input as the whole response holds it: the joined fragments parsed; an
// empty object when none came; the text itself when it does not parse.
json::Value tool_input(std::string& fragments) {
  if (fragments.empty()) return json::Object{};
  if (auto parsed = json::read(fragments)) return std::move(*parsed);
  // For example, fragments {"a": and 1} join to {"a":1} and parse to an object, while a cut-off
  // {"a": stays a string.
  return std::move(fragments);
}

json::Value block_value(Block& block) {
  json::Object inner;
  switch (block.kind) {
    case Block::Kind::none:
    // A none block never had text appended, so it gives {"text":""}.
    case Block::Kind::text: return json::Object{{"text", std::move(block.text)}};
    case Block::Kind::tool_use:
      inner.push_back({"input", tool_input(block.text)});
      if (block.name) inner.push_back({"name", std::move(*block.name)});
      if (block.tool_use_id) inner.push_back({"toolUseId", std::move(*block.tool_use_id)});
      return json::Object{{"toolUse", std::move(inner)}};
    case Block::Kind::reasoning:
      // Redacted content is emitted only when no reasoning text came; once any text arrived,
      // redacted fragments are dropped in favour of reasoningText.
      if (block.redacted && block.text.empty()) {
        inner.push_back({"redactedContent", std::move(*block.redacted)});
      } else {
        json::Object text{{"text", std::move(block.text)}};
        if (block.signature) text.push_back({"signature", std::move(*block.signature)});
        inner.push_back({"reasoningText", std::move(text)});
      }
      return json::Object{{"reasoningContent", std::move(inner)}};
    case Block::Kind::other: break;
  }
  // An other block keeps exactly what its start carried, because no delta can open it.
  return json::Object{{std::move(block.other_name), std::move(block.other)}};
}

}  // namespace

std::optional<std::string> reassemble_bedrock_converse(std::string_view body, const Limits& limits) {
  auto messages = decode_aws_event_stream(body, limits.max_stream_buffer_bytes);
  if (!messages) return std::nullopt;
  State state;
  for (const auto& message : *messages) {
    // Exception and error messages are passed over; a payload that is not JSON is skipped because
    // the with_dom result is discarded.
    if (message.text_header(":message-type") != std::string_view("event")) continue;
    const auto type = message.text_header(":event-type");
    if (!type) continue;
    (void)json::with_dom(message.payload, [&](Element data) { apply_event(state, *type, data); });
  }

  json::Array content;
  content.reserve(state.blocks.size());
  for (auto& [index, block] : state.blocks) content.push_back(block_value(block));
  json::Object message{{"content", std::move(content)}};
  if (state.role) message.push_back({"role", std::move(*state.role)});
  json::Object response{{"output", json::Object{{"message", std::move(message)}}}};
  if (state.stop_reason) response.push_back({"stopReason", std::move(*state.stop_reason)});
  // Null means no metadata event carried usage.
  if (!state.usage.is_null()) response.push_back({"usage", std::move(state.usage)});
  return json::to_string(json::Value(std::move(response)));
}

}  // namespace velmor::protocol::semantic
