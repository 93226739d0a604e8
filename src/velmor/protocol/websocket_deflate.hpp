// The permessage-deflate extension (RFC 7692) as seen by a passive reader:
// the negotiated parameters of a Sec-WebSocket-Extensions response value and
// a bounded raw inflater that follows one direction's compressed messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "velmor/core/bytes.hpp"
#include "velmor/core/result.hpp"

namespace velmor::protocol {

// What a negotiated response says; absent parameters take the RFC defaults.
struct WsDeflateParams {
  bool server_no_context_takeover = false;
  bool client_no_context_takeover = false;
  int server_max_window_bits = 15;
  int client_max_window_bits = 15;
};

// The parameters that govern the messages of one direction.
struct WsDeflateDirection {
  int max_window_bits = 15;
  bool context_takeover = true;
};

// Parses the value of a negotiated Sec-WebSocket-Extensions response header
// holding exactly one extension, permessage-deflate, with parameters in the
// response form: the two *_no_context_takeover flags without a value and the
// two *_max_window_bits with a value 8..15 (a token or quoted string, decimal
// digits without a leading zero). Names match in any letter case; spaces and
// tabs may surround ';' and '='. Anything else (another or a second
// extension, an unknown, repeated or malformed parameter) fails with a
// one-line description.
Result<WsDeflateParams, std::string> parse_permessage_deflate(std::string_view value);

WsDeflateDirection ws_deflate_direction(const WsDeflateParams& params, bool from_client) noexcept;

// How a compressed message came out.
enum class WsDeflateStatus : std::uint8_t {
  inflated,        // inflated whole
  sampled,         // inflated, cut at the sample bound
  bound_exceeded,  // a frame inflated past the per-frame bound; the rest was not inflated
  corrupt,         // not a valid deflate stream: kept as received
  not_inflated,    // inflating had stopped for good before it: kept as received
};

// "inflated", "sampled", "bound_exceeded", "corrupt" or "not_inflated".
std::string_view ws_deflate_status_name(WsDeflateStatus status) noexcept;

// Inflates the messages of one direction, frame by frame. Output is kept only
// up to a sample bound; beyond it a message is inflated further only when the
// next message may refer back to it (context takeover), into a fixed scratch
// buffer, and never more than a per-frame budget. Memory: the zlib state and
// its window (at most 32 KiB) plus a 32 KiB scratch buffer.
class WsInflater {
 public:
  // Where one frame's output goes and how much of it may be produced.
  struct Sink {
    Bytes& sample;
    std::size_t sample_bound;
    std::uint64_t budget;  // inflated bytes this frame may still produce
  };

  // Throws std::bad_alloc when zlib cannot get its state.
  explicit WsInflater(const WsDeflateDirection& direction);
  ~WsInflater();
  WsInflater(const WsInflater&) = delete;
  WsInflater& operator=(const WsInflater&) = delete;

  bool context_takeover() const noexcept { return context_takeover_; }

  // Starts a message; without context takeover its window starts empty.
  void begin_message();
  // Inflates the next piece of the message's compressed payload.
  void inflate(std::span<const std::uint8_t> input, Sink& sink);
  // Inflates the empty stored block the sender stripped from the message's end.
  void finish_message(Sink& sink);

  // Nothing more of the message will be inflated (cut, ended, or failed).
  bool done() const noexcept { return done_; }
  // inflated, sampled, bound_exceeded or corrupt.
  WsDeflateStatus status() const noexcept { return status_; }

 private:
  struct Stream;
  void stream_ended();

  std::unique_ptr<Stream> stream_;
  bool context_takeover_;
  bool done_ = false;
  WsDeflateStatus status_ = WsDeflateStatus::inflated;
};

}  // namespace velmor::protocol
