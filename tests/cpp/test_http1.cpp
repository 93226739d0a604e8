/*
 * Checks the HTTP/1 head parser, the head-end scanner and the Http1Stream reader against fixed
 * texts. parse_head takes a buffer, the request or response mode, a header-count limit and a
 * reused slot vector. It reports Incomplete, Complete or TooManyHeaders and fills Head with views
 * into that buffer. The scanner only locates where a head ends, and it must agree with the parser.
 * The stream tests feed bytes piece by piece and watch buffered() to show which bytes are held
 * between feeds.
 */
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "velmor/protocol/http1/head_parser.hpp"
#include "velmor/protocol/http1/stream.hpp"

using velmor::Limits;
using velmor::protocol::Http1Stream;
using velmor::protocol::ParsedHttp;
using velmor::protocol::http1::Head;
using velmor::protocol::http1::HeadEndScanner;
using velmor::protocol::http1::HeaderSlot;
using velmor::protocol::http1::HeadStatus;
using velmor::protocol::http1::parse_head;

namespace {

struct ValidHead {
  bool is_request;
  std::string_view text;
};

// The heads include blank lines before a request, bare LF line ends, non-ASCII bytes in a target
// and a header value, a status line with no reason, and empty or padded header values.
constexpr ValidHead kValidHeads[] = {
    {true, "GET /a?b HTTP/1.1\r\nHost: x\r\nAccept:  */* \t\r\nEmpty:\r\n\r\n"},
    {true, "\r\n\nPOST * HTTP/1.0\nContent-Length: 3\n\n"},
    {true, "M-SEARCH /\xc3\xa9 HTTP/1.1\r\nX: \x80\xff\r\n\r\n"},
    {false, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n"},
    {false, "HTTP/1.0 204\r\n\r\n"},
    {false, "HTTP/1.1 404 \r\nA: b c\n\n"},
};

}  // namespace

TEST_CASE(every_proper_prefix_of_a_valid_head_is_incomplete) {
  std::vector<HeaderSlot> slots;
  for (const auto& valid : kValidHeads) {
    for (std::size_t n = 0; n < valid.text.size(); ++n) {
      Head head;
      // 96 is a header limit none of these heads reaches, and the same slots vector is shared by
      // every call.
      CHECK(parse_head(valid.text.substr(0, n), valid.is_request, 96, head, slots) == HeadStatus::Incomplete);
    }
    Head head;
    CHECK(parse_head(valid.text, valid.is_request, 96, head, slots) == HeadStatus::Complete);
    // length covers the head through its final blank line.
    CHECK(head.length == valid.text.size());
  }
}

TEST_CASE(scanner_finds_the_parsers_end_however_the_head_grows) {
  std::vector<HeaderSlot> slots;
  for (const auto& valid : kValidHeads) {
    const std::string text = std::string(valid.text) + "trailing body bytes";
    HeadEndScanner scanner;
    std::size_t found = 0;
    // The same scanner sees the prefix grow one byte at a time. scan returns 0 until the end
    // appears, then the head's length, which excludes the trailing body bytes.
    for (std::size_t n = 1; n <= text.size() && found == 0; ++n)
      found = scanner.scan(std::string_view(text).substr(0, n));
    CHECK(found == valid.text.size());
    HeadEndScanner whole;
    CHECK(whole.scan(text) == valid.text.size());
  }
}

TEST_CASE(head_fields_are_views_into_the_buffer) {
  const std::string_view text = "PATCH /x/y HTTP/1.0\r\nA:1\r\nLong-Name:  spaced value \t\r\n\r\nbody";
  std::vector<HeaderSlot> slots;
  Head head;
  // With a limit of 2 both headers fit, while the same text with a limit of 1 gives TooManyHeaders
  // below.
  CHECK(parse_head(text, true, 2, head, slots) == HeadStatus::Complete);
  CHECK(head.method == "PATCH" && head.target == "/x/y" && head.minor_version == 0);
  // The 4 bytes of "body" after the blank line are not part of the head.
  CHECK(head.length == text.size() - 4);
  CHECK(slots.size() == 2);
  CHECK(slots[0].name == "A" && slots[0].value == "1");
  // Leading spaces and the trailing space and tab are trimmed from the value.
  CHECK(slots[1].name == "Long-Name" && slots[1].value == "spaced value");
  // The value points into text itself rather than into storage of its own.
  CHECK(slots[1].value.data() >= text.data() && slots[1].value.data() < text.data() + text.size());
  CHECK(parse_head(text, true, 1, head, slots) == HeadStatus::TooManyHeaders);

  // A limit of 0 suffices because this response has no headers, and everything after the status
  // code is its reason.
  CHECK(parse_head("HTTP/1.1 599 Whatever it says\r\n\r\n", false, 0, head, slots) == HeadStatus::Complete);
  CHECK(head.status == 599 && head.minor_version == 1);
}

TEST_CASE(body_bytes_never_enter_the_held_buffer) {
  Http1Stream stream(false, Limits{});
  // The chunk size 1000 is hex, 4096 bytes, which the 16 feeds of 256 then supply.
  CHECK(stream.feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n").empty());
  CHECK(stream.buffered() == 0);
  for (int i = 0; i < 16; ++i) {
    CHECK(stream.feed(std::string(256, 'x')).empty());
    CHECK(stream.buffered() == 0);
  }
  CHECK(stream.feed("\r").empty());
  CHECK(stream.buffered() == 1);  // half of the chunk's end
  CHECK(stream.feed("\n0\r").empty());
  CHECK(stream.buffered() == 2);  // the size line so far
  const auto done = stream.feed("\n\r\n");
  // The zero chunk and the final blank line complete the message with all 4096 body bytes.
  CHECK(done.size() == 1 && done[0].body.size() == 4096);
  CHECK(stream.buffered() == 0);
}

TEST_CASE(held_head_completed_by_a_large_feed_leaves_the_rest_in_place) {
  // The head straddles two feeds; the second also carries a large body and
  // the next message. Only the head's bytes go through the held buffer.
  Http1Stream stream(true, Limits{});
  CHECK(stream.feed("POST /upload HTTP/1.1\r\nContent-Le").empty());
  // The partial head is held because no head end has appeared yet.
  CHECK(stream.buffered() > 0);
  std::string rest = "ngth: 100000\r\n\r\n" + std::string(100000, 'b') + "GET / HTTP/1.1\r\n\r\nGET /half";
  const auto messages = stream.feed(rest);
  CHECK(messages.size() == 2);
  CHECK(messages[0].body.size() == 100000);
  CHECK(messages[0].header_len == std::string_view("POST /upload HTTP/1.1\r\nContent-Length: 100000\r\n\r\n").size());
  CHECK(messages[1].path() == std::optional<std::string_view>("/"));
  // The nine bytes of "GET /half" form an unfinished head and stay held.
  CHECK(stream.buffered() == 9);
}

TEST_CASE(sink_and_vector_feeds_agree) {
  const std::string_view data = "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\nGET /3 HTTP/1.1\r\n\r\n";
  Http1Stream a(true, Limits{});
  Http1Stream b(true, Limits{});
  std::vector<std::string> paths;
  // The sink receives each message as it completes, and the vector form must yield the same
  // sequence.
  auto sink = [&](ParsedHttp&& message) { paths.emplace_back(*message.path()); };
  a.feed(data, sink);
  const auto messages = b.feed(data);
  CHECK(paths == (std::vector<std::string>{"/1", "/2", "/3"}));
  CHECK(messages.size() == 3 && messages[2].path() == std::optional<std::string_view>("/3"));
}
