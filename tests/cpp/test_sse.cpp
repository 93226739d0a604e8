#include <string>
#include <vector>

#include "check.hpp"
#include "velmor/protocol/sse.hpp"

using velmor::protocol::looks_like_sse;
using velmor::protocol::parse_sse;
using velmor::protocol::SseEvent;

namespace {

bool same(const std::vector<SseEvent>& got, const std::vector<SseEvent>& want) {
  if (got.size() != want.size()) return false;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i].data != want[i].data || got[i].event != want[i].event || got[i].id != want[i].id) return false;
  }
  return true;
}

}  // namespace

TEST_CASE(sse_events_with_names_ids_and_multiline_data) {
  const std::string body =
      "event: message_start\ndata: {\"a\":1}\n\n"
      ": keep-alive comment\n"
      "id: 7\nevent: first\nevent: delta\ndata: line one\ndata:line two\ndata:  indented\nretry: 10\n\n"
      "event: named_only\n\n"
      "data\n\n"
      "data: tail without blank line";
  const std::vector<SseEvent> want = {
      {"{\"a\":1}", "message_start", std::nullopt},
      {"line one\nline two\n indented", "delta", "7"},
      {"", std::nullopt, std::nullopt},  // "data" without a colon: an empty data line
      {"tail without blank line", std::nullopt, std::nullopt},
  };
  CHECK(same(parse_sse(body), want));

  // CR LF line ends give the same events; a lone CR is not a line end.
  std::string crlf;
  for (char c : body) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  CHECK(same(parse_sse(crlf), want));
  CHECK(parse_sse("data: a\rb\n\n").front().data == "a\rb");
}

TEST_CASE(sse_name_and_id_do_not_leak_into_the_next_event) {
  const auto events = parse_sse("event: lost\nid: 1\n\ndata: x\n\n");
  CHECK(events.size() == 1);
  CHECK(!events[0].event.has_value() && !events[0].id.has_value());
  CHECK(parse_sse("").empty());
  CHECK(parse_sse(":only a comment\n\n").empty());
  CHECK(parse_sse("Data: case matters\n\n").empty());
}

TEST_CASE(sse_invalid_utf8_is_not_a_stream) {
  const std::string bad = "data: \xff\xfe\n\n";
  CHECK(!looks_like_sse(bad));
  CHECK(parse_sse(bad).empty());
}

TEST_CASE(sse_detection) {
  struct Row {
    const char* body;
    bool stream;
  };
  const Row rows[] = {
      {"data: {}\n\n", true},
      {"event: ping\n", true},
      {": comment\ndata: x\n", true},
      {"\r\n\ndata: x", true},
      {" \tdata: x", false},  // the blank skip is only for the first-byte test
      {"  {\"choices\":[]}\ndata: x\n", false},
      {"[1,2]\ndata: x", false},
      {"", false},
      {" \n\t\r", false},
      {"hello\nworld", false},
      {" data: indented is not a field\n", false},
      {"DATA: upper\n", false},
  };
  for (const auto& row : rows) {
    if (looks_like_sse(row.body) != row.stream) std::fprintf(stderr, "looks_like_sse(%s)\n", row.body);
    CHECK(looks_like_sse(row.body) == row.stream);
  }
}

TEST_CASE(sse_events_view_the_body_and_mark_padding) {
  // Data near the end of the body is not followed by enough bytes to be read
  // in place; data earlier is, and joined data is held by the event.
  std::string body = "data: {\"first\":1}\n\n";
  body += "data: a\ndata: b\n\n";
  body += std::string(80, ':') + "\n";
  body += "data: {\"last\":2}\r\n\r\n";
  const auto events = parse_sse(body);
  CHECK(events.size() == 3);
  CHECK(events[0].data == "{\"first\":1}" && events[0].padded);
  CHECK(events[0].data.data() == body.data() + 6);
  CHECK(events[1].data == "a\nb" && !events[1].padded && events[1].joined != nullptr);
  CHECK(events[2].data == "{\"last\":2}" && !events[2].padded);
  const std::vector<SseEvent> copy = events;  // joined data stays valid in copies
  CHECK(copy[1].data == "a\nb");
}

TEST_CASE(sse_invalid_utf8_in_one_event_spoils_the_whole_body) {
  const std::string body = "data: {\"a\":1}\n\nevent: \xc3\x28\ndata: {}\n\ndata: {\"b\":2}\n\n";
  CHECK(!looks_like_sse(body));
  CHECK(parse_sse(body).empty());
  // A caller that checked the UTF-8 itself may skip the second check.
  const std::string good = "data: {\"a\":1}\n\nevent: caf\xc3\xa9\ndata: {}\n\n";
  CHECK(looks_like_sse(good));
  const auto events = parse_sse(good, velmor::protocol::Utf8Check::done);
  CHECK(events.size() == 2 && events[1].event == std::string_view("caf\xc3\xa9"));
}
