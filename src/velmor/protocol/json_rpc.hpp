// Newline-delimited JSON-RPC 2.0 (the stream framing of MCP) for one captured
// direction. Every complete line holding a request, a notification or a
// response becomes a JsonRpcMessage; any other line is skipped. An incomplete
// line may be held up to max_stream_buffer_bytes; past that the stream latches
// off with the reason "stream_buffer_exceeded".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/core/bytes.hpp"
#include "velmor/core/limits.hpp"

namespace velmor::protocol {

enum class JsonRpcKind : std::uint8_t { request, response, notification };

// "request", "response" or "notification".
std::string_view json_rpc_kind_name(JsonRpcKind kind) noexcept;

struct JsonRpcMessage {
  JsonRpcKind kind = JsonRpcKind::notification;
  std::optional<std::string> id;      // a string id as is, a numeric one as its number text
  std::optional<std::string> method;  // only when a string
  // Members re-serialised as compact JSON with sorted keys; a null member is "null".
  std::optional<Bytes> params;
  std::optional<Bytes> result;
  std::optional<Bytes> error;
};

// One line without its line end; nullopt when it is not a JSON-RPC message.
std::optional<JsonRpcMessage> parse_json_rpc_line(std::string_view line);

class JsonRpcStream {
 public:
  explicit JsonRpcStream(const Limits& limits = Limits{});

  // Messages completed by `data`, in stream order. Never fails on content.
  std::vector<JsonRpcMessage> feed(std::string_view data);

  std::size_t buffered_len() const noexcept { return buffer_.size(); }
  const std::optional<std::string>& disabled_reason() const noexcept { return disabled_reason_; }

 private:
  Limits limits_;
  std::string buffer_;  // the incomplete line at the end of the stream (never holds a line feed)
  std::optional<std::string> disabled_reason_;
};

}  // namespace velmor::protocol
