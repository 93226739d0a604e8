#include "velmor/protocol/sse.hpp"

#include "velmor/core/utf8.hpp"

namespace velmor::protocol {
namespace {

// Calls `on_line(line)` for each line of `body`, without its LF or CR LF end.
template <class OnLine>
void for_each_line(std::string_view body, OnLine&& on_line) {
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    const bool terminated = end != std::string_view::npos;
    if (!terminated) end = body.size();
    std::string_view line = body.substr(start, end - start);
    if (terminated && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!on_line(line)) return;
    start = terminated ? end + 1 : body.size();
  }
}

}  // namespace

bool looks_like_sse(std::string_view body) {
  const std::size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return false;
  if (body[first] == '[' || body[first] == '{') return false;
  if (!utf8::is_valid(body)) return false;
  bool found = false;
  for_each_line(body, [&](std::string_view line) {
    found = line.starts_with("data:") || line.starts_with("event:");
    return !found;
  });
  return found;
}

std::vector<SseEvent> parse_sse(std::string_view body) {
  std::vector<SseEvent> events;
  if (!utf8::is_valid(body)) return events;
  SseEvent pending;
  bool has_data = false;
  auto dispatch = [&] {
    if (has_data) events.push_back(std::move(pending));
    pending = SseEvent{};
    has_data = false;
  };
  for_each_line(body, [&](std::string_view line) {
    if (line.empty()) {
      dispatch();
      return true;
    }
    if (line.front() == ':') return true;
    std::string_view field = line;
    std::string_view value;
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      field = line.substr(0, colon);
      value = line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
      if (has_data) pending.data.push_back('\n');
      pending.data.append(value);
      has_data = true;
    } else if (field == "event") {
      pending.event = std::string(value);
    } else if (field == "id") {
      pending.id = std::string(value);
    }
    return true;
  });
  dispatch();
  return events;
}

}  // namespace velmor::protocol
