// WebSocket (RFC 6455) frames of one captured direction, after the upgrade.
// Every complete frame is reported; data messages are reassembled across
// continuation frames, unmasked, and kept only up to ws_sample_bytes. A frame
// declaring more than max_ws_frame_bytes latches the parser off for good.
//
// With permessage-deflate negotiated, messages whose first frame has RSV1 are
// inflated (see websocket_deflate.hpp): the sample is then the first
// ws_sample_bytes of the inflated payload, and inflating one frame never
// produces more than max_ws_frame_bytes, kept or not. A message that cannot be
// inflated is kept as received and marked; when the next messages depend on
// it (context takeover) inflating stops for good, with a reason.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "velmor/core/bytes.hpp"
#include "velmor/core/limits.hpp"
#include "velmor/protocol/websocket_deflate.hpp"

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
  bool rsv1 = false;
  bool rsv2 = false;
  bool rsv3 = false;
};

// What is known of a completed data message besides its sampled payload.
struct WsMessageInfo {
  WsOpcode opcode = WsOpcode::text;  // text or binary
  // How a compressed message came out; absent for an uncompressed message and
  // for every message of a parser without deflate.
  std::optional<WsDeflateStatus> deflate;
};

struct WsFeedResult {
  std::vector<WsFrame> frames;              // frames completed by one feed, in order
  std::vector<Bytes> messages;              // data messages completed by one feed (sampled)
  std::vector<WsMessageInfo> message_info;  // one per message, in the same order
};

class WsParser {
 public:
  // `deflate`: the negotiated permessage-deflate parameters of the direction
  // read, or none when the connection does not compress.
  explicit WsParser(const Limits& limits = Limits{}, std::optional<WsDeflateDirection> deflate = std::nullopt);

  // Never fails on content: malformed frames are reported as found.
  WsFeedResult feed(std::string_view data);

  bool is_disabled() const noexcept { return disabled_; }
  std::size_t buffered_len() const noexcept { return buffer_.size(); }
  // Why inflating stopped for good, if it did: "deflate_corrupt",
  // "deflate_bound_exceeded" or "deflate_message_abandoned".
  std::optional<std::string_view> deflate_disabled_reason() const noexcept { return deflate_disabled_reason_; }

 private:
  struct Extent;
  Extent measure(const std::uint8_t* data, std::size_t size) const noexcept;
  void take_frame(const std::uint8_t* frame, const Extent& extent, WsFeedResult& out);
  void start_message(WsOpcode opcode, bool rsv1);
  void take_data(const std::uint8_t* payload, std::size_t payload_len, const std::uint8_t* key, bool fin);
  void inflate_data(const std::uint8_t* payload, std::size_t payload_len, const std::uint8_t* key, bool fin);
  void stop_inflating(std::string_view reason) noexcept;
  void latch_off() noexcept;

  Limits limits_;
  Bytes buffer_;                            // the incomplete frame at the head of the stream
  Bytes message_;                           // sample of the data message in progress (inflated when compressed)
  std::optional<WsOpcode> message_opcode_;  // text or binary while a message is in progress
  bool disabled_ = false;

  std::optional<WsDeflateDirection> deflate_;
  std::unique_ptr<WsInflater> inflater_;            // from the first compressed message on
  std::optional<WsDeflateStatus> message_deflate_;  // of the message in progress, when compressed
  Bytes message_raw_;  // compressed message in progress as received (sampled), in case it proves corrupt
  std::optional<std::string_view> deflate_disabled_reason_;
};

}  // namespace velmor::protocol
