/*
 * Checks Http1Connection, which takes client and server bytes separately and pairs each request
 * with its response into an Http1Exchange. run interleaves fixed-size pieces from both sides, so
 * the same exchanges must appear whatever the cut size. The scripted traffic has a HEAD response
 * whose Content-Length carries no body and a 100 Continue interim before a real response. It also
 * has a websocket upgrade whose trailing bytes on each side come back from take_upgraded.
 */
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "velmor/protocol/http1/connection.hpp"

using velmor::Limits;
using velmor::protocol::Http1Connection;
using velmor::protocol::Http1Exchange;
using velmor::protocol::Http1Stream;

namespace {

constexpr std::string_view kClient =
    "HEAD /a HTTP/1.1\r\nHost: x\r\n\r\n"
    "POST /b HTTP/1.1\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
    "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\n\x81\x80wxyz";
constexpr std::string_view kServer =
    "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"
    "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
    "HTTP/1.1 101 Switching Protocols\r\n\r\n\x81\x01!";

// Each round feeds one client piece, then one server piece. An exhausted side's offset is clamped
// to its size, so it is fed empty views until the other side finishes.
std::vector<Http1Exchange> run(Http1Connection& connection, std::size_t piece) {
  std::vector<Http1Exchange> out;
  std::size_t c = 0;
  std::size_t s = 0;
  while (c < kClient.size() || s < kServer.size()) {
    for (auto& e : connection.feed(true, kClient.substr(c, piece))) out.push_back(std::move(e));
    c += piece;
    for (auto& e : connection.feed(false, kServer.substr(s, piece))) out.push_back(std::move(e));
    s += piece;
    if (c > kClient.size()) c = kClient.size();
    if (s > kServer.size()) s = kServer.size();
  }
  return out;
}

}  // namespace

TEST_CASE(exchanges_do_not_depend_on_the_cuts) {
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4096}}) {
    Http1Connection connection(Limits{});
    const std::vector<Http1Exchange> out = run(connection, piece);
    CHECK(out.size() == 3);
    if (out.size() != 3) continue;
    // The response to HEAD has no body even though it declares Content-Length 1000.
    CHECK(out[0].response && out[0].response->body.empty() && !out[0].upgraded);
    CHECK(out[1].request.body.view() == "abc" && out[1].interim.size() == 1);
    CHECK(out[1].response && out[1].response->body.view() == "ok");
    CHECK(out[2].upgraded && out[2].response && out[2].response->status == 101);
    const auto after = connection.take_upgraded();
    CHECK(after && velmor::as_view(after->first) == "\x81\x80wxyz" && velmor::as_view(after->second) == "\x81\x01!");
    CHECK(connection.held_bytes() == 0);
  }
}

TEST_CASE(a_copied_message_owns_its_head_and_body) {
  Http1Stream stream(false, Limits{});
  auto messages = stream.feed("HTTP/1.1 200 OK\r\nA: b\r\nContent-Length: 3\r\n\r\nxyz");
  CHECK(messages.size() == 1);
  if (messages.empty()) return;
  // The copy must own its data, because the source vector is cleared before the copy is read.
  const velmor::protocol::ParsedHttp copy = messages[0].copy();
  messages.clear();
  CHECK(copy.header_count() == 2 && copy.header_name(0) == "A" && copy.header_value(0) == "b");
  // weight is the head length plus the 3 body bytes.
  CHECK(copy.body.view() == "xyz" && copy.status == 200 && copy.weight() == copy.header_len + 3);
}
