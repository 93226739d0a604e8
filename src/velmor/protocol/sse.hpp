// Server-sent events (text/event-stream) over a complete captured body:
// recognising a stream and splitting it into events. Stateless.
//
// The split copies nothing: an event's texts are views into the body, which
// must outlive the events. Only data joined from several data lines is held
// by the event itself.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace velmor::protocol {

struct SseEvent {
  std::string_view data;                  // data lines joined with "\n"
  std::optional<std::string_view> event;  // last "event" field of the event
  std::optional<std::string_view> id;     // last "id" field of the event
  // At least json::kReadPadding bytes of the same buffer follow `data`, so a
  // JSON reader may parse it where it lies (json_dom.hpp: DomReader).
  bool padded = false;
  // The text `data` views when it was joined from several data lines.
  std::shared_ptr<const std::string> joined = nullptr;
};

// `done`: the caller already knows the body is valid UTF-8 (looks_like_sse
// answered true for it), so parse_sse need not check it again.
enum class Utf8Check : bool { run, done };

// True when `body` starts (after blank space) with something other than "[" or
// "{", is valid UTF-8, and has a line beginning with "data:" or "event:".
bool looks_like_sse(std::string_view body);

// The events of `body` in order. Comment lines and events without data lines
// are dropped; a body that is not valid UTF-8 gives no events. Lines end at LF
// or CR LF; a final line without a line end counts.
std::vector<SseEvent> parse_sse(std::string_view body, Utf8Check check = Utf8Check::run);

// The events would view a string that dies with the call's full expression.
template <class Temporary>
requires std::is_same_v<std::remove_const_t<Temporary>, std::string>
std::vector<SseEvent> parse_sse(Temporary&& body, Utf8Check check = Utf8Check::run) = delete;

}  // namespace velmor::protocol
