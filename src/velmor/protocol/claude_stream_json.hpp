// One line of the Claude agent CLI's stream-json protocol, turned into a flat
// event whose kind says which fields it carries. Stateless: the caller splits
// the pipe into lines and says which way each line travelled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/core/bytes.hpp"

namespace velmor::protocol {

enum class ClaudeEventKind : std::uint8_t {
  session_init,
  user_prompt,
  assistant_turn,
  tool_result,
  stream_delta,
  task_lifecycle,
  session_result,
};

// "session_init", "user_prompt", ... "session_result".
std::string_view claude_event_kind_name(ClaudeEventKind kind) noexcept;

// A tool call announced by an assistant turn.
struct ToolUse {
  std::string id;
  std::string name;
  Bytes input_json;  // compact JSON of the call's input; empty without one
};

struct TokenUsage {
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::optional<std::int64_t> cache_read_tokens;
  std::optional<std::int64_t> cache_creation_tokens;
};

struct ClaudeStreamEvent {
  ClaudeEventKind kind = ClaudeEventKind::stream_delta;
  std::optional<std::string> session_id;
  std::optional<std::string> model;
  std::optional<std::string> message_id;
  std::optional<std::string> stop_reason;
  std::optional<std::string> tool_result_id;
  std::optional<std::string> parent_tool_use_id;
  std::optional<std::string> subtype;
  std::optional<std::string> task_id;
  std::optional<std::string> task_status;
  std::optional<std::string> task_tool_use_id;
  std::optional<Bytes> content_json;
  std::vector<ToolUse> tool_uses;
  std::optional<TokenUsage> usage;  // assistant turns with a "usage" member
  std::optional<std::int64_t> num_turns;
  std::optional<double> total_cost_usd;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::int64_t> duration_api_ms;
  bool is_error = false;
};

// `outbound` is true for lines written to the agent, false for lines it wrote.
// nullopt for lines that do not parse and for types without a semantic event.
std::optional<ClaudeStreamEvent> parse_stream_line(std::string_view line, bool outbound);

}  // namespace velmor::protocol
