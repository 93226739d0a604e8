#include "velmor/protocol/sse.hpp"

#include <cstring>

#include "velmor/core/json_reader.hpp"
#include "velmor/core/utf8.hpp"

namespace velmor::protocol {
namespace {

// Calls `on_line(line)` for each line of `body`, without its LF or CR LF end,
// until it returns false.
template <class OnLine>
void for_each_line(std::string_view body, OnLine&& on_line) {
  const char* p = body.data();
  const char* const end = p + body.size();
  while (p != end) {
    const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* line_end = lf != nullptr ? lf : end;
    std::string_view line(p, static_cast<std::size_t>(line_end - p));
    if (lf != nullptr && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!on_line(line)) return;
    p = lf != nullptr ? lf + 1 : end;
  }
}

enum class Field : unsigned char { data, event, id, other };

// The line's field and its value (one leading space removed). The field name
// is everything before the first ":", or the whole line without one.
Field split_field(std::string_view line, std::string_view& value) {
  std::string_view name = line;
  value = line.substr(line.size());  // empty, but still a view into the body
  if (line.starts_with("data:")) {  // by far the most common line: no search for the colon
    name = line.substr(0, 4);
    value = line.substr(5);
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    name = line.substr(0, colon);
    value = line.substr(colon + 1);
  }
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (name == "data") return Field::data;
  if (name == "event") return Field::event;
  if (name == "id") return Field::id;
  return Field::other;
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

std::vector<SseEvent> parse_sse(std::string_view body, Utf8Check check) {
  std::vector<SseEvent> events;
  if (check == Utf8Check::run && !utf8::is_valid(body)) return events;
  const char* const body_end = body.data() + body.size();
  // The pending event, kept apart so that emitting it costs no move and
  // clearing it little.
  std::string_view data;
  std::size_t data_lines = 0;
  std::string joined;  // the pending data once a second data line came
  std::optional<std::string_view> name;
  std::optional<std::string_view> id;
  auto dispatch = [&] {
    if (data_lines > 0) {
      SseEvent& event = events.emplace_back();
      event.event = name;
      event.id = id;
      if (data_lines == 1) {
        event.data = data;
        event.padded = static_cast<std::size_t>(body_end - (data.data() + data.size())) >= json::kReadPadding;
      } else {
        event.joined = std::make_shared<const std::string>(joined);
        event.data = *event.joined;
      }
    }
    data_lines = 0;
    name.reset();
    id.reset();
  };
  for_each_line(body, [&](std::string_view line) {
    if (line.empty()) {
      dispatch();
      return true;
    }
    if (line.front() == ':') return true;
    std::string_view value;
    switch (split_field(line, value)) {
      case Field::data:
        if (data_lines == 0) {
          data = value;
        } else {
          if (data_lines == 1) joined.assign(data);
          joined.push_back('\n');
          joined.append(value);
        }
        ++data_lines;
        break;
      case Field::event: name = value; break;
      case Field::id: id = value; break;
      case Field::other: break;
    }
    return true;
  });
  dispatch();
  return events;
}

}  // namespace velmor::protocol
