// WebSocket (RFC 6455) frames of one captured direction, after the upgrade.
// Every complete frame is reported; data messages are reassembled across
// continuation frames, unmasked, and kept only up to ws_sample_bytes. A frame
// declaring more than max_ws_frame_bytes latches the parser off for good.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "velmor/core/bytes.hpp"
#include "velmor/core/limits.hpp"

namespace velmor::protocol {

enum class WsOpcode : std::uint8_t { continuation, text, binary, close, ping, pong, reserved };

// "continuation", "text", "binary", "close", "ping", "pong" or "reserved".
std::string_view ws_opcode_name(WsOpcode opcode) noexcept;

// The opcode of a frame header's low four bits; unassigned values are reserved.
WsOpcode ws_opcode_from_bits(std::uint8_t bits) noexcept;

struct WsFrame {
  bool fin = false;
  WsOpcode opcode = WsOpcode::reserved;
  bool masked = false;
  std::uint64_t payload_len = 0;  // as declared by the header
  // Close frames only: the first two unmasked payload bytes, big-endian,
  // when the sample holds them.
  std::optional<std::uint16_t> close_code;
};

struct WsFeedResult {
  std::vector<WsFrame> frames;   // frames completed by one feed, in order
  std::vector<Bytes> messages;   // data messages completed by one feed (sampled)
};

class WsParser {
 public:
  explicit WsParser(const Limits& limits = Limits{});

  // Never fails on content: malformed frames are reported as found.
  WsFeedResult feed(std::string_view data);

  bool is_disabled() const noexcept { return disabled_; }
  std::size_t buffered_len() const noexcept { return buffer_.size(); }

 private:
  struct Extent;
  Extent measure(const std::uint8_t* data, std::size_t size) const noexcept;
  void take_frame(const std::uint8_t* frame, const Extent& extent, WsFeedResult& out);
  void latch_off() noexcept;

  Limits limits_;
  Bytes buffer_;                            // the incomplete frame at the head of the stream
  Bytes message_;                           // sample of the data message in progress
  std::optional<WsOpcode> message_opcode_;  // text or binary while a message is in progress
  bool disabled_ = false;
};

}  // namespace velmor::protocol
