// A passive observer of one HTTP/2 connection (both directions): frames,
// header blocks, streams and bodies, handing out one transaction per stream
// as soon as the server ends it. It never sends anything, ignores flow
// control and SETTINGS, and latches off for good on a protocol error.
//
// Memory, per direction: one incomplete frame, and at most
// max_stream_buffer_bytes of header-block state, that is the HPACK decoder's
// table (as allocated) plus the blocks the direction opened that still wait
// for CONTINUATION frames; decoding passes it by one header field at most
// before the connection latches off. Across the connection: bodies cut at
// their media-type caps, at most max_streams + 1 tracked streams (however
// they were opened) and max_streams + 1 open header blocks. A header block
// that decodes to more than max_stream_buffer_bytes (RFC 7541 entry sizes)
// breaks the connection as well.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/core/bytes.hpp"
#include "velmor/core/limits.hpp"
#include "velmor/protocol/http2/frame_decoder.hpp"
#include "velmor/protocol/http2/hpack_decoder.hpp"

namespace velmor::protocol {

// One completed stream.
struct Http2Transaction {
  std::uint32_t stream_id = 0;
  std::string method;        // ":method", empty when never seen
  std::string path;          // ":path", empty when never seen
  std::uint16_t status = 0;  // ":status", 0 when never seen or unparseable
  Bytes request_body;
  Bytes response_body;
  bool truncated = false;                   // some DATA of either direction was cut at its cap
  std::optional<std::string> content_type;  // the server's, else the client's
  std::optional<std::int32_t> grpc_status;
  std::optional<std::string> grpc_message;
};

struct Http2FeedResult {
  std::vector<std::uint32_t> ended_requests;  // streams whose client side ended
  std::vector<Http2Transaction> transactions;
};

class Http2Connection {
 public:
  explicit Http2Connection(const Limits& limits);

  Http2FeedResult feed(bool from_client, std::string_view data);

  bool broken() const noexcept { return broken_; }

 private:
  struct StreamState {
    Bytes request_body;
    Bytes response_body;
    std::optional<std::string> path;
    std::optional<std::string> method;
    std::optional<std::string> request_content_type;
    std::optional<std::string> response_content_type;
    std::optional<std::string> grpc_message;
    std::optional<std::int32_t> grpc_status;
    std::optional<std::uint16_t> status;
    std::uint64_t request_cap = 0;  // body caps for the current content types
    std::uint64_t response_cap = 0;
    bool client_ended = false;
    bool server_ended = false;
    bool truncated = false;
  };

  // A header block waiting for its CONTINUATION frames.
  struct Pending {
    Bytes fragment;
    bool from_client = false;
    bool end_stream = false;
    // The stream was reset meanwhile: the block is still decoded once whole,
    // so the sender's table stays in step, but its fields are dropped.
    bool reset = false;
  };

  // What one direction holds: its frames, its HPACK decoder and the bytes of
  // the header blocks it opened that wait for CONTINUATION frames.
  struct Direction {
    http2::HpackDecoder hpack;
    http2::FrameDecoder frames;
    std::uint64_t pending_bytes = 0;
  };

  // The fields of one decoded header block that a stream keeps (last one wins).
  struct BlockFields {
    std::optional<std::string> path, method, status, grpc_status, grpc_message, content_type;
  };

  bool handle_frame(bool from_client, const http2::FrameView& frame, Http2FeedResult& out);
  void handle_data(bool from_client, const http2::FrameView& frame, Http2FeedResult& out);
  bool handle_headers(bool from_client, const http2::FrameView& frame, Http2FeedResult& out);
  bool handle_push_promise(const http2::FrameView& frame);
  bool handle_continuation(const http2::FrameView& frame, Http2FeedResult& out);
  void handle_rst_stream(std::uint32_t stream_id);
  bool store_pending(std::uint32_t stream_id, std::string_view fragment, bool from_client, bool end_stream);
  bool decode_block(bool from_client, std::uint32_t stream_id, std::string_view block, bool end_stream,
                    Http2FeedResult& out);
  bool decode(bool from_client, std::string_view block, BlockFields* fields);
  void mark_ended(bool from_client, std::uint32_t stream_id, Http2FeedResult& out);
  StreamState& stream(std::uint32_t stream_id);
  void apply(StreamState& state, bool from_client, BlockFields&& fields) const;
  Direction& side(bool from_client) { return from_client ? client_ : server_; }
  // Whether `more` bytes of header-block state still fit the direction.
  bool fits(const Direction& direction, std::uint64_t more) const noexcept;
  void release_all();

  Limits limits_;
  Direction client_;
  Direction server_;
  Bytes preface_;
  bool preface_done_ = false;
  // Ordered by identifier: identifiers grow over a connection's life, so the
  // first entry is the oldest stream, the one evicted when a new stream would
  // take the map past max_streams + 1.
  std::map<std::uint32_t, StreamState> streams_;
  // Open header blocks are bounded in number by max_streams + 1, like the
  // stream map, and in bytes by their direction's share; past either the
  // connection breaks.
  std::map<std::uint32_t, Pending> pending_;
  bool broken_ = false;
};

}  // namespace velmor::protocol
