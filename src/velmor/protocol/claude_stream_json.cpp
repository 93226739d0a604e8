/*
 * Parses one line of a newline-delimited JSON stream into a ClaudeStreamEvent. parse_stream_line
 * reads the JSON, requires a string "type" member, and then sends the root to one builder per
 * type; an outbound line is only ever read as a user prompt. The helpers read members leniently,
 * so a missing or wrongly typed member becomes nullopt or false. A builder rejects a line only
 * when a structure it needs is absent.
 */
#include "velmor/protocol/claude_stream_json.hpp"

#include <array>
#include <utility>

#include "velmor/core/json_reader.hpp"
#include "velmor/core/json_writer.hpp"

namespace velmor::protocol {

namespace {

using json::Value;

// Indexed by the enum's integer value, so the order here follows ClaudeEventKind.
constexpr std::array<std::string_view, 7> kKindNames = {
    "session_init", "user_prompt", "assistant_turn", "tool_result", "stream_delta", "task_lifecycle", "session_result",
};

// A null object yields null, so lookups can chain through a missing parent without checks.
const Value* member(const Value* object, std::string_view key) noexcept { return object ? object->find(key) : nullptr; }

// Present only for a JSON string.
std::optional<std::string> text(const Value* object, std::string_view key) {
  const Value* value = member(object, key);
  const std::string* s = value ? value->as_string() : nullptr;
  if (!s) return std::nullopt;
  return *s;
}

bool text_is(const Value* object, std::string_view key, std::string_view expected) noexcept {
  const Value* value = member(object, key);
  const std::string* s = value ? value->as_string() : nullptr;
  return s && *s == expected;
}

// Present for a JSON integer within the signed 64-bit range.
std::optional<std::int64_t> integer(const Value* object, std::string_view key) noexcept {
  const Value* value = member(object, key);
  return value ? value->to_int64() : std::nullopt;
}

// Any JSON number.
std::optional<double> cost(const Value* object, std::string_view key) noexcept {
  const Value* value = member(object, key);
  return value ? value->to_double() : std::nullopt;
}

// Only a literal JSON true counts; a missing or non-boolean member gives false.
bool flag(const Value* object, std::string_view key) noexcept {
  const Value* value = member(object, key);
  const bool* b = value ? value->as_bool() : nullptr;
  return b && *b;
}

// The member re-serialised compactly with sorted keys; absent when missing.
std::optional<Bytes> raw(const Value* object, std::string_view key) {
  const Value* value = member(object, key);
  if (!value) return std::nullopt;
  return json::to_bytes(*value);
}

std::optional<ClaudeStreamEvent> outbound_event(const Value& root) {
  // Any other type on an outbound line is dropped. The whole "message" member is kept raw as the
  // content.
  if (!text_is(&root, "type", "user")) return std::nullopt;
  ClaudeStreamEvent event;
  event.kind = ClaudeEventKind::user_prompt;
  event.session_id = text(&root, "session_id");
  event.parent_tool_use_id = text(&root, "parent_tool_use_id");
  event.content_json = raw(&root, "message");
  return event;
}

bool is_task_subtype(std::string_view subtype) noexcept {
  return subtype == "task_started" || subtype == "task_updated" || subtype == "task_progress" ||
         subtype == "task_notification";
}

std::optional<ClaudeStreamEvent> system_event(const Value& root) {
  std::optional<std::string> subtype = text(&root, "subtype");
  // Without a string subtype there is no event. Only "init" and the four task subtypes produce
  // events; the subtype is stored only for task events.
  if (!subtype) return std::nullopt;
  ClaudeStreamEvent event;
  event.session_id = text(&root, "session_id");
  if (*subtype == "init") {
    event.kind = ClaudeEventKind::session_init;
    event.model = text(&root, "model");
    return event;
  }
  if (!is_task_subtype(*subtype)) return std::nullopt;
  event.kind = ClaudeEventKind::task_lifecycle;
  event.task_id = text(&root, "task_id");
  event.task_status = text(&root, "status");
  event.task_tool_use_id = text(&root, "tool_use_id");
  event.subtype = std::move(subtype);
  return event;
}

std::optional<ClaudeStreamEvent> assistant_event(const Value& root) {
  const Value* message = root.find("message");
  // "message" must be present, but it may be of any type; missing fields below it read as nullopt.
  if (!message) return std::nullopt;
  ClaudeStreamEvent event;
  event.kind = ClaudeEventKind::assistant_turn;
  event.session_id = text(&root, "session_id");
  // The session id falls back to the one inside the message when the root has none.
  if (!event.session_id) event.session_id = text(message, "session_id");
  event.parent_tool_use_id = text(&root, "parent_tool_use_id");
  event.model = text(message, "model");
  event.message_id = text(message, "id");
  event.stop_reason = text(message, "stop_reason");
  if (const Value* usage = message->find("usage")) {
    // Each token count is read on its own, so a usage object with only some counts still yields a
    // usage.
    event.usage = TokenUsage{integer(usage, "input_tokens"), integer(usage, "output_tokens"),
                             integer(usage, "cache_read_input_tokens"), integer(usage, "cache_creation_input_tokens")};
  }
  const Value* content = message->find("content");
  // The content is kept compact and key-sorted whatever its type, even when it is not an array of
  // blocks.
  if (content) event.content_json = json::to_bytes(*content);
  if (const json::Array* blocks = content ? content->as_array() : nullptr) {
    for (const Value& block : *blocks) {
      if (!text_is(&block, "type", "tool_use")) continue;
      std::optional<std::string> id = text(&block, "id");
      std::optional<std::string> name = text(&block, "name");
      // A tool_use block that lacks a string id or name is skipped; a missing input becomes empty
      // bytes.
      if (!id || !name) continue;
      std::optional<Bytes> input = raw(&block, "input");
      event.tool_uses.push_back({std::move(*id), std::move(*name), input ? std::move(*input) : Bytes()});
    }
  }
  return event;
}

std::optional<ClaudeStreamEvent> user_event(const Value& root) {
  const json::Array* blocks = nullptr;
  if (const Value* content = member(root.find("message"), "content")) blocks = content->as_array();
  // The line counts only when message.content is an array; a plain-text user message gives no
  // event.
  if (!blocks) return std::nullopt;
  for (const Value& block : *blocks) {
    if (!text_is(&block, "type", "tool_result")) continue;
    // Only the first tool result counts, with or without its id.
    std::optional<std::string> tool_use_id = text(&block, "tool_use_id");
    if (!tool_use_id) return std::nullopt;
    ClaudeStreamEvent event;
    event.kind = ClaudeEventKind::tool_result;
    event.tool_result_id = std::move(tool_use_id);
    event.is_error = flag(&block, "is_error");
    event.session_id = text(&root, "session_id");
    event.parent_tool_use_id = text(&root, "parent_tool_use_id");
    event.content_json = raw(&root, "message");
    return event;
  }
  return std::nullopt;
}

// Always yields an event; every field is optional and a missing is_error reads as false.
ClaudeStreamEvent result_event(const Value& root) {
  ClaudeStreamEvent event;
  event.kind = ClaudeEventKind::session_result;
  event.session_id = text(&root, "session_id");
  event.subtype = text(&root, "subtype");
  event.is_error = flag(&root, "is_error");
  event.num_turns = integer(&root, "num_turns");
  event.total_cost_usd = cost(&root, "total_cost_usd");
  event.duration_ms = integer(&root, "duration_ms");
  event.duration_api_ms = integer(&root, "duration_api_ms");
  return event;
}

// Only the session and parent ids are kept; the delta's content is not.
ClaudeStreamEvent stream_delta_event(const Value& root) {
  ClaudeStreamEvent event;
  event.kind = ClaudeEventKind::stream_delta;
  event.session_id = text(&root, "session_id");
  event.parent_tool_use_id = text(&root, "parent_tool_use_id");
  return event;
}

}  // namespace

std::string_view claude_event_kind_name(ClaudeEventKind kind) noexcept {
  const auto index = static_cast<std::size_t>(kind);
  // A value outside the table gives an empty name rather than reading past its end.
  return index < kKindNames.size() ? kKindNames[index] : std::string_view();
}

std::optional<ClaudeStreamEvent> parse_stream_line(std::string_view line, bool outbound) {
  auto parsed = json::read(line);
  // Input that is not valid JSON yields no event; so does an unknown type further down.
  if (!parsed) return std::nullopt;
  const Value& root = *parsed;
  std::optional<std::string> type = text(&root, "type");  // absent for non-objects too
  if (!type) return std::nullopt;
  // The outbound check comes before the type dispatch, so an outbound line never reaches the
  // inbound builders.
  if (outbound) return outbound_event(root);
  if (*type == "system") return system_event(root);
  if (*type == "assistant") return assistant_event(root);
  if (*type == "user") return user_event(root);
  if (*type == "result") return result_event(root);
  if (*type == "stream_event") return stream_delta_event(root);
  return std::nullopt;
}

}  // namespace velmor::protocol
