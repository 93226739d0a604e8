// WsParser over arbitrary bytes: feeding the input whole or cut in pieces gives
// the same frames, messages, marks and latch states, and messages respect the
// sample bound, with and without permessage-deflate. In the round-trip mode
// the input is a list of messages that zlib compresses as a sender would; the
// parser must then give each one back, sampled.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "velmor/protocol/websocket.hpp"

namespace {

using velmor::Bytes;
using velmor::protocol::WsDeflateDirection;
using velmor::protocol::WsDeflateStatus;
using velmor::protocol::WsFeedResult;
using velmor::protocol::WsFrame;
using velmor::protocol::WsParser;

bool same(const WsFrame& a, const WsFrame& b) {
  return a.fin == b.fin && a.opcode == b.opcode && a.masked == b.masked && a.payload_len == b.payload_len &&
         a.close_code == b.close_code && a.rsv1 == b.rsv1 && a.rsv2 == b.rsv2 && a.rsv3 == b.rsv3;
}

struct Outcome {
  WsFeedResult result;
  bool disabled = false;
  std::optional<std::string_view> deflate_off;
};

Outcome run(std::string_view data, const velmor::Limits& limits, std::optional<WsDeflateDirection> deflate,
            std::size_t piece) {
  WsParser parser(limits, deflate);
  Outcome out;
  while (!data.empty()) {
    const std::size_t n = piece < data.size() ? piece : data.size();
    auto result = parser.feed(data.substr(0, n));
    if (result.messages.size() != result.message_info.size()) std::abort();
    for (auto& f : result.frames) out.result.frames.push_back(f);
    for (auto& m : result.messages) {
      if (m.size() > limits.ws_sample_bytes) std::abort();
      out.result.messages.push_back(std::move(m));
    }
    for (auto& i : result.message_info) {
      if (i.deflate && !deflate) std::abort();
      out.result.message_info.push_back(i);
    }
    // At most one frame (header, key, payload) is ever held.
    if (parser.buffered_len() > 14 + limits.max_ws_frame_bytes) std::abort();
    data.remove_prefix(n);
  }
  out.disabled = parser.is_disabled();
  out.deflate_off = parser.deflate_disabled_reason();
  return out;
}

void check_same(const Outcome& whole, const Outcome& pieces) {
  if (whole.disabled != pieces.disabled || whole.deflate_off != pieces.deflate_off ||
      whole.result.messages != pieces.result.messages) {
    std::abort();
  }
  if (whole.result.frames.size() != pieces.result.frames.size()) std::abort();
  for (std::size_t i = 0; i < whole.result.frames.size(); ++i) {
    if (!same(whole.result.frames[i], pieces.result.frames[i])) std::abort();
  }
  for (std::size_t i = 0; i < whole.result.message_info.size(); ++i) {
    const auto& a = whole.result.message_info[i];
    const auto& b = pieces.result.message_info[i];
    if (a.opcode != b.opcode || a.deflate != b.deflate) std::abort();
  }
}

void append_frame(Bytes& out, std::uint8_t first, const Bytes& payload, bool masked) {
  out.push_back(first);
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    out.push_back(static_cast<std::uint8_t>(mask_bit | payload.size()));
  } else {
    out.push_back(mask_bit | 126);  // messages here stay below 64 KiB
    out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(payload.size()));
  }
  static constexpr std::uint8_t kKey[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (masked) out.insert(out.end(), kKey, kKey + 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(payload[i] ^ (masked ? kKey[i & 3] : 0));
}

// Messages as [length][fragments][bytes...], compressed by zlib the way a
// permessage-deflate sender does; frames the parser must read back.
void round_trip(std::string_view input, const velmor::Limits& limits, const WsDeflateDirection& direction, bool masked,
                std::size_t piece) {
  z_stream z{};
  // zlib writes no raw stream with an 8-bit window; senders use 9 then.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED,
                   -(direction.max_window_bits < 9 ? 9 : direction.max_window_bits), 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return;
  }
  Bytes wire;
  std::vector<std::string_view> sent;
  while (input.size() >= 2) {
    const std::size_t length = static_cast<std::uint8_t>(input[0]) * 4u;
    const std::size_t fragments = 1 + static_cast<std::uint8_t>(input[1]) % 4;
    input.remove_prefix(2);
    const std::string_view message = input.substr(0, length);
    input.remove_prefix(message.size());
    sent.push_back(message);
    if (!direction.context_takeover) deflateReset(&z);
    const std::size_t step = message.size() / fragments + 1;
    for (std::size_t at = 0, i = 0; i == 0 || at < message.size(); ++i) {
      const std::string_view part = message.substr(at, step);
      at += part.size();
      const bool last = at >= message.size();
      Bytes out(deflateBound(&z, part.size()) + 16);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(part.data()));
      z.avail_in = static_cast<uInt>(part.size());
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      // A sync flush straight after another makes no progress in zlib: feed
      // the input first, as a streaming sender does.
      const int fed = deflate(&z, Z_NO_FLUSH);
      if ((fed != Z_OK && fed != Z_BUF_ERROR) || deflate(&z, Z_SYNC_FLUSH) != Z_OK || z.avail_in != 0) std::abort();
      out.resize(out.size() - z.avail_out);
      if (last) out.resize(out.size() - 4);  // the sync-flush marker
      const std::uint8_t first = static_cast<std::uint8_t>((last ? 0x80 : 0) | (i == 0 ? 0x42 : 0x00));
      append_frame(wire, first, out, masked);
      if (last) break;
    }
  }
  deflateEnd(&z);

  const std::string_view data(reinterpret_cast<const char*>(wire.data()), wire.size());
  const Outcome whole = run(data, limits, direction, data.size() + 1);
  check_same(whole, run(data, limits, direction, piece));
  if (whole.deflate_off || whole.result.messages.size() != sent.size()) std::abort();
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const std::string_view expected = sent[i].substr(0, limits.ws_sample_bytes);
    const Bytes& got = whole.result.messages[i];
    if (std::string_view(reinterpret_cast<const char*>(got.data()), got.size()) != expected) std::abort();
    const auto status = sent[i].size() > limits.ws_sample_bytes ? WsDeflateStatus::sampled : WsDeflateStatus::inflated;
    if (whole.result.message_info[i].deflate != status) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  velmor::Limits limits;
  limits.ws_sample_bytes = data[0] % 32 == 31 ? 4096 : data[0] % 32;
  limits.max_ws_frame_bytes = 1 + data[1] * 8;
  const std::size_t piece = 1 + data[2] % 32;
  // data[3]: bit 0 deflate, bit 1 context takeover, bits 2-4 window bits
  // 8..15, bit 5 client direction (masked), bit 6 round trip.
  const std::uint8_t mode = data[3];
  std::optional<WsDeflateDirection> deflate;
  if (mode & 0x01) deflate = WsDeflateDirection{8 + ((mode >> 2) & 7), (mode & 0x02) != 0};
  const std::string_view input(reinterpret_cast<const char*>(data + 4), size - 4);

  if ((mode & 0x40) && deflate) {
    limits.max_ws_frame_bytes = std::size_t{1} << 20;  // no frame of the round trip comes near it
    round_trip(input, limits, *deflate, (mode & 0x20) != 0, piece);
    return 0;
  }
  check_same(run(input, limits, deflate, input.size() + 1), run(input, limits, deflate, piece));
  return 0;
}
