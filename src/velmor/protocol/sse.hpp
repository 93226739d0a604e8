// Server-sent events (text/event-stream) over a complete captured body:
// recognising a stream and splitting it into events. Stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::protocol {

struct SseEvent {
  std::string data;                  // data lines joined with "\n"
  std::optional<std::string> event;  // last "event" field of the event
  std::optional<std::string> id;     // last "id" field of the event
};

// True when `body` starts (after blank space) with something other than "[" or
// "{", is valid UTF-8, and has a line beginning with "data:" or "event:".
bool looks_like_sse(std::string_view body);

// The events of `body` in order. Comment lines and events without data lines
// are dropped; a body that is not valid UTF-8 gives no events. Lines end at LF
// or CR LF; a final line without a line end counts.
std::vector<SseEvent> parse_sse(std::string_view body);

}  // namespace velmor::protocol
