// Http1Connection: both directions of one HTTP/1.x connection, read as
// request/response exchanges. The request direction tells the response
// direction which method each response answers (a response to HEAD, or a
// 2xx to CONNECT, has no body whatever its headers say), and a switch of
// protocols (101 to a request that asked for one, or a 2xx to CONNECT) ends
// HTTP on the connection: the bytes after the heads are kept for whoever
// reads the new protocol. A 101 nobody asked for is an interim response.
//
// Bounds. Each direction is an Http1Stream with its own bounds; server bytes
// are read only as far as requests have been seen. Complete messages waiting
// for their other half count against max_streams (requests not yet
// answered) and max_body_bytes + max_stream_buffer_bytes (bytes of heads and
// bodies held, so one request of the largest size always fits); after a
// switch, each direction keeps at most max_stream_buffer_bytes. Past any of
// these the connection stops with "stream_buffer_exceeded".
//
// Stopping. When the response direction latches off (or a bound is passed),
// no request can be answered any more: waiting requests are handed out at
// once without a response and the connection reads nothing more. When the
// request direction latches off, responses are still read for the requests
// already seen; once all of them are answered, the connection reads nothing
// more. The reason of the first stop is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/core/bytes.hpp"
#include "velmor/core/limits.hpp"
#include "velmor/protocol/http1/stream.hpp"

namespace velmor::protocol {

struct Http1Exchange {
  ParsedHttp request;
  std::optional<ParsedHttp> response;  // nothing when none came
  std::vector<ParsedHttp> interim;     // 1xx responses before the final one
  bool upgraded = false;               // HTTP ended on the connection after this exchange
};

class Http1Connection {
 public:
  explicit Http1Connection(const Limits& limits);

  // Bytes of one direction; the exchanges they complete, in order.
  std::vector<Http1Exchange> feed(bool from_client, std::string_view data);
  // After a switch of protocols: the bytes of each direction kept since the
  // heads (or since the last call), handed over. Nothing before a switch.
  std::optional<std::pair<Bytes, Bytes>> take_upgraded();
  // At connection close: a response still being read (flagged truncated) and
  // every request left without a response. Later feeds read nothing.
  std::vector<Http1Exchange> close();
  // Why the connection stopped reading, or nothing.
  std::optional<std::string_view> disabled_reason() const noexcept { return reason_; }

  bool upgraded() const noexcept { return upgraded_; }
  // Bytes held in complete messages awaiting their other half.
  std::size_t held_bytes() const noexcept { return held_bytes_; }

 private:
  // One request seen on the wire, from its head until it is handed out.
  struct Pending {
    RequestKind kind;
    std::optional<ParsedHttp> request;  // nothing while its body arrives
    std::vector<ParsedHttp> interim;
    std::optional<ParsedHttp> response;
    bool upgraded = false;
  };

  void on_request(ParsedHttp&& message);
  void on_response(ParsedHttp&& message);
  bool track(RequestKind kind);
  void settle();
  void switch_protocols();
  void keep_upgraded(Bytes& kept, std::string_view data);
  void hold(const ParsedHttp& message);
  void release(const Pending& pending);
  void hand_out(Pending&& pending);
  void pump();
  void stop(std::string_view reason);
  void note_latches();

  Limits limits_;
  Http1Stream requests_;
  Http1Stream responses_;
  std::deque<Pending> pending_;
  std::vector<Http1Exchange> out_;
  std::size_t held_bytes_ = 0;
  std::optional<std::string_view> reason_;
  bool requests_off_ = false;  // the request direction latched off
  bool stopped_ = false;       // reads nothing more (except kept bytes after a switch)
  bool switching_ = false;     // a response switched protocols during the current read
  bool kinds_unread_ = false;  // request kinds queued since server bytes were last read
  bool upgraded_ = false;
  Bytes client_after_;
  Bytes server_after_;
};

}  // namespace velmor::protocol
