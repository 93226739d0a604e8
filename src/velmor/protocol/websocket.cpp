#include "velmor/protocol/websocket.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>

namespace velmor::protocol {

namespace {

constexpr std::array<std::string_view, 7> kOpcodeNames = {
    "continuation", "text", "binary", "close", "ping", "pong", "reserved",
};

std::uint64_t read_be(const std::uint8_t* p, std::size_t n) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) value = (value << 8) | p[i];
  return value;
}

constexpr std::size_t kFragmentedMessageRoom = std::size_t{64} * 1024;

// dst[i] = src[i] ^ key[i % 4], sixteen bytes at a time where possible
// (sixteen is a multiple of four, so the key phase never shifts).
void unmask_copy(std::uint8_t* __restrict dst, const std::uint8_t* __restrict src, std::size_t n,
                 const std::uint8_t* key) noexcept {
  using Block = std::uint8_t __attribute__((vector_size(16)));
  Block key16;
  for (std::size_t i = 0; i < 16; ++i) key16[i] = key[i & 3];
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    Block b[4];
    std::memcpy(b, src + i, 64);
    for (auto& block : b) block ^= key16;
    std::memcpy(dst + i, b, 64);
  }
  for (; i + 16 <= n; i += 16) {
    Block block;
    std::memcpy(&block, src + i, 16);
    block ^= key16;
    std::memcpy(dst + i, &block, 16);
  }
  for (; i < n; ++i) dst[i] = src[i] ^ key[i & 3];
}

// Appends n payload bytes, unmasked when a key is given.
void append_payload(Bytes& out, const std::uint8_t* src, std::size_t n, const std::uint8_t* key) {
  if (n == 0) return;
  const std::size_t at = out.size();
  out.resize(at + n);
  if (key) {
    unmask_copy(out.data() + at, src, n, key);
  } else {
    std::memcpy(out.data() + at, src, n);
  }
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::string_view ws_opcode_name(WsOpcode opcode) noexcept {
  const auto index = static_cast<std::size_t>(opcode);
  return index < kOpcodeNames.size() ? kOpcodeNames[index] : kOpcodeNames.back();
}

WsOpcode ws_opcode_from_bits(std::uint8_t bits) noexcept {
  switch (bits & 0x0f) {
    case 0x0: return WsOpcode::continuation;
    case 0x1: return WsOpcode::text;
    case 0x2: return WsOpcode::binary;
    case 0x8: return WsOpcode::close;
    case 0x9: return WsOpcode::ping;
    case 0xa: return WsOpcode::pong;
    default: return WsOpcode::reserved;
  }
}

// What the bytes at the head of the stream say about the frame starting there.
struct WsParser::Extent {
  enum class State { need_more, over_limit, complete } state = State::need_more;
  std::uint64_t want = 2;          // bytes the frame needs in total (so far as known)
  std::size_t payload_offset = 0;  // header plus masking key
  std::uint64_t payload_len = 0;
};

WsParser::WsParser(const Limits& limits, std::optional<WsDeflateDirection> deflate)
    : limits_(limits), deflate_(deflate) {}

WsParser::Extent WsParser::measure(const std::uint8_t* data, std::size_t size) const noexcept {
  Extent extent;
  if (size < 2) return extent;
  const std::uint8_t code = data[1] & 0x7f;
  const std::size_t length_bytes = code == 126 ? 2 : code == 127 ? 8 : 0;
  const std::size_t header = 2 + length_bytes;
  if (size < header) {
    extent.want = header;
    return extent;
  }
  extent.payload_len = length_bytes ? read_be(data + 2, length_bytes) : code;
  if (extent.payload_len > limits_.max_ws_frame_bytes) {
    extent.state = Extent::State::over_limit;
    return extent;
  }
  extent.payload_offset = header + ((data[1] & 0x80) ? 4 : 0);
  // Saturates only when the frame bound itself is near 2^64; such a frame
  // simply never completes.
  extent.want = saturating_add(extent.payload_offset, extent.payload_len);
  if (size >= extent.want) extent.state = Extent::State::complete;
  return extent;
}

void WsParser::take_frame(const std::uint8_t* frame, const Extent& extent, WsFeedResult& out) {
  WsFrame info;
  info.fin = (frame[0] & 0x80) != 0;
  info.rsv1 = (frame[0] & 0x40) != 0;
  info.rsv2 = (frame[0] & 0x20) != 0;
  info.rsv3 = (frame[0] & 0x10) != 0;
  info.opcode = ws_opcode_from_bits(frame[0]);
  info.masked = (frame[1] & 0x80) != 0;
  info.payload_len = extent.payload_len;

  const std::uint8_t* key = info.masked ? frame + extent.payload_offset - 4 : nullptr;
  const std::uint8_t* payload = frame + extent.payload_offset;
  // The frame is wholly buffered, so the payload length fits in memory.
  const auto payload_len = static_cast<std::size_t>(extent.payload_len);

  switch (info.opcode) {
    case WsOpcode::close:
      if (payload_len >= 2 && limits_.ws_sample_bytes >= 2) {
        std::uint8_t code[2] = {payload[0], payload[1]};
        if (key) {
          code[0] ^= key[0];
          code[1] ^= key[1];
        }
        info.close_code = static_cast<std::uint16_t>((code[0] << 8) | code[1]);
      }
      break;
    case WsOpcode::text:
    case WsOpcode::binary:
      // A new message abandons any message still in progress.
      if (deflate_) {
        start_message(info.opcode, info.rsv1);
      } else {
        message_.clear();
        message_opcode_ = info.opcode;
      }
      // A message in fragments gets its room at once (within the sample) rather
      // than copying itself over as it doubles.
      if (!info.fin)
        message_.reserve(std::min(kFragmentedMessageRoom, static_cast<std::size_t>(limits_.ws_sample_bytes)));
      take_data(payload, payload_len, key, info.fin);
      break;
    case WsOpcode::continuation:
      if (message_opcode_) take_data(payload, payload_len, key, info.fin);
      break;
    default:
      // Control and reserved frames leave the message in progress alone.
      break;
  }
  if (info.fin && message_opcode_ &&
      (info.opcode == WsOpcode::text || info.opcode == WsOpcode::binary || info.opcode == WsOpcode::continuation)) {
    // A message that proved corrupt is handed out as received.
    const bool as_received = message_deflate_ == WsDeflateStatus::corrupt;
    out.messages.push_back(std::move(as_received ? message_raw_ : message_));
    out.message_info.push_back({*message_opcode_, message_deflate_});
    message_ = Bytes();
    message_opcode_.reset();
    if (message_deflate_) {
      message_raw_.clear();
      message_deflate_.reset();
    }
  }
  out.frames.push_back(info);
}

void WsParser::start_message(WsOpcode opcode, bool rsv1) {
  // With context takeover the next message builds on the whole of this one,
  // which will never come.
  if (message_opcode_ && inflater_ && inflater_->context_takeover() && !inflater_->done() &&
      (message_deflate_ == WsDeflateStatus::inflated || message_deflate_ == WsDeflateStatus::sampled)) {
    stop_inflating("deflate_message_abandoned");
  }
  message_.clear();
  message_raw_.clear();
  message_opcode_ = opcode;
  message_deflate_.reset();
  if (!rsv1 || !deflate_) return;
  if (deflate_disabled_reason_) {
    message_deflate_ = WsDeflateStatus::not_inflated;
    return;
  }
  if (!inflater_) inflater_ = std::make_unique<WsInflater>(*deflate_);
  inflater_->begin_message();
  message_deflate_ = WsDeflateStatus::inflated;
}

void WsParser::take_data(const std::uint8_t* payload, std::size_t payload_len, const std::uint8_t* key, bool fin) {
  const std::size_t sample = static_cast<std::size_t>(limits_.ws_sample_bytes);
  const auto room = [sample](const Bytes& kept) { return sample - std::min(kept.size(), sample); };
  if (!message_deflate_) {
    append_payload(message_, payload, std::min(payload_len, room(message_)), key);
    return;
  }
  switch (*message_deflate_) {
    case WsDeflateStatus::inflated:
    case WsDeflateStatus::sampled:
      if (inflater_ && !inflater_->done()) inflate_data(payload, payload_len, key, fin);
      break;
    case WsDeflateStatus::not_inflated:
      append_payload(message_, payload, std::min(payload_len, room(message_)), key);
      break;
    case WsDeflateStatus::corrupt:
      append_payload(message_raw_, payload, std::min(payload_len, room(message_raw_)), key);
      break;
    case WsDeflateStatus::bound_exceeded: break;
  }
}

void WsParser::inflate_data(const std::uint8_t* payload, std::size_t payload_len, const std::uint8_t* key, bool fin) {
  const std::size_t sample = static_cast<std::size_t>(limits_.ws_sample_bytes);
  const std::size_t raw_at = message_raw_.size();
  const std::size_t raw_take = std::min(payload_len, sample - std::min(raw_at, sample));
  append_payload(message_raw_, payload, raw_take, key);

  WsInflater::Sink sink{message_, sample, limits_.max_ws_frame_bytes};
  if (!key) {
    inflater_->inflate({payload, payload_len}, sink);
  } else if (raw_take == payload_len) {
    // The raw sample holds the whole payload already unmasked.
    inflater_->inflate({message_raw_.data() + raw_at, payload_len}, sink);
  } else {
    // Unmask in pieces; a piece is a multiple of four, so the key phase holds.
    constexpr std::size_t kPiece = std::size_t{16} * 1024;
    std::uint8_t piece[kPiece];
    for (std::size_t at = 0; at < payload_len && !inflater_->done(); at += kPiece) {
      const std::size_t n = std::min(kPiece, payload_len - at);
      unmask_copy(piece, payload + at, n, key);
      inflater_->inflate({piece, n}, sink);
    }
  }
  if (fin) inflater_->finish_message(sink);

  const WsDeflateStatus status = inflater_->status();
  message_deflate_ = status;
  if (!inflater_->context_takeover()) return;  // the next message starts afresh
  if (status == WsDeflateStatus::corrupt) stop_inflating("deflate_corrupt");
  if (status == WsDeflateStatus::bound_exceeded) stop_inflating("deflate_bound_exceeded");
}

void WsParser::stop_inflating(std::string_view reason) noexcept {
  deflate_disabled_reason_ = reason;
  inflater_.reset();
}

void WsParser::latch_off() noexcept {
  disabled_ = true;
  Bytes().swap(buffer_);
  Bytes().swap(message_);
  Bytes().swap(message_raw_);
  message_opcode_.reset();
  message_deflate_.reset();
  inflater_.reset();
}

WsFeedResult WsParser::feed(std::string_view data) {
  WsFeedResult out;
  if (disabled_) return out;
  const auto* input = reinterpret_cast<const std::uint8_t*>(data.data());
  std::size_t remaining = data.size();

  // Complete the frame held from earlier feeds, copying only the bytes it
  // still needs; the rest of the chunk is parsed in place.
  while (!buffer_.empty()) {
    const Extent extent = measure(buffer_.data(), buffer_.size());
    if (extent.state == Extent::State::over_limit) {
      latch_off();
      return out;
    }
    if (extent.state == Extent::State::complete) {
      take_frame(buffer_.data(), extent, out);
      buffer_.clear();
      break;
    }
    if (remaining == 0) return out;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(extent.want - buffer_.size(), remaining));
    buffer_.insert(buffer_.end(), input, input + take);
    input += take;
    remaining -= take;
  }

  for (;;) {
    const Extent extent = measure(input, remaining);
    if (extent.state == Extent::State::over_limit) {
      latch_off();
      return out;
    }
    if (extent.state != Extent::State::complete) break;
    take_frame(input, extent, out);
    const auto size = static_cast<std::size_t>(extent.want);
    input += size;
    remaining -= size;
  }
  buffer_.assign(input, input + remaining);
  // A frame much smaller than an earlier one should not pin its capacity.
  if (buffer_.capacity() > 2 * buffer_.size() + 4096) buffer_.shrink_to_fit();
  return out;
}

}  // namespace velmor::protocol
