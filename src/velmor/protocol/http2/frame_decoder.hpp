// Splits one direction of an HTTP/2 connection into frames. Holds at most one
// incomplete frame (bounded by the 24-bit length field); complete frames are
// handed to the caller as views, straight out of the chunk when possible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velmor/core/bytes.hpp"

namespace velmor::protocol::http2 {

inline constexpr std::size_t kFrameHeaderBytes = 9;

// A decoded frame; `payload` is valid only during the visit.
struct FrameView {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream_id = 0;  // reserved top bit cleared
  std::string_view payload;
};

class FrameDecoder {
 public:
  // Calls `visit(const FrameView&)` for every frame the chunk completes, in
  // order. A visit returning false stops the decoder at once; whatever is left
  // is dropped (the caller has given up on the connection).
  template <class Visit>
  void feed(std::string_view chunk, Visit&& visit);

  // Bytes of the incomplete frame held between feeds.
  std::size_t buffered() const noexcept { return held_.size(); }

 private:
  static std::size_t frame_size(const unsigned char* header) noexcept {
    return kFrameHeaderBytes + ((std::size_t{header[0]} << 16) | (std::size_t{header[1]} << 8) | header[2]);
  }
  static FrameView view(std::string_view frame) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(frame.data());
    const std::uint32_t id =
        ((std::uint32_t{p[5]} << 24) | (std::uint32_t{p[6]} << 16) | (std::uint32_t{p[7]} << 8) | std::uint32_t{p[8]}) &
        0x7fffffffU;
    return {p[3], p[4], id, frame.substr(kFrameHeaderBytes)};
  }
  // Moves up to `want` bytes from the front of `chunk` into the held frame.
  void take(std::string_view& chunk, std::size_t want) {
    const std::size_t n = want < chunk.size() ? want : chunk.size();
    append(held_, chunk.substr(0, n));
    chunk.remove_prefix(n);
  }

  Bytes held_;
};

template <class Visit>
void FrameDecoder::feed(std::string_view chunk, Visit&& visit) {
  if (!held_.empty()) {
    if (held_.size() < kFrameHeaderBytes) take(chunk, kFrameHeaderBytes - held_.size());
    if (held_.size() < kFrameHeaderBytes) return;
    const std::size_t size = frame_size(held_.data());
    take(chunk, size - held_.size());
    if (held_.size() < size) return;
    // The held frame is complete: visit it from a buffer of its own so the
    // visitor cannot see it change underneath.
    Bytes frame;
    frame.swap(held_);
    if (!visit(view(as_view(frame)))) return;
  }
  while (chunk.size() >= kFrameHeaderBytes) {
    const std::size_t size = frame_size(reinterpret_cast<const unsigned char*>(chunk.data()));
    if (chunk.size() < size) break;
    if (!visit(view(chunk.substr(0, size)))) return;
    chunk.remove_prefix(size);
  }
  append(held_, chunk);
}

}  // namespace velmor::protocol::http2
