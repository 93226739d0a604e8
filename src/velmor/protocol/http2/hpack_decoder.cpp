#include "velmor/protocol/http2/hpack_decoder.hpp"

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <new>

namespace velmor::protocol::http2 {

struct HpackDecoder::Inflater {
  nghttp2_hd_inflater* raw = nullptr;

  Inflater() {
    if (nghttp2_hd_inflate_new(&raw) != 0) throw std::bad_alloc();
    // Raising the acknowledged maximum does not shrink or grow the current
    // 4096-byte table; it only lets the encoder's size updates go that high.
    if (nghttp2_hd_inflate_change_table_size(raw, UINT32_MAX) != 0) {
      nghttp2_hd_inflate_del(raw);
      throw std::bad_alloc();
    }
  }
  ~Inflater() { nghttp2_hd_inflate_del(raw); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
};

HpackDecoder::HpackDecoder() : inflater_(std::make_unique<Inflater>()) {}
HpackDecoder::~HpackDecoder() = default;
HpackDecoder::HpackDecoder(HpackDecoder&& other) noexcept = default;
HpackDecoder& HpackDecoder::operator=(HpackDecoder&& other) noexcept = default;

Status<HpackError> HpackDecoder::decode_raw(std::string_view block, RawSink sink, void* ctx) {
  nghttp2_hd_inflater* inflater = inflater_->raw;
  auto* in = reinterpret_cast<uint8_t*>(const_cast<char*>(block.data()));
  std::size_t left = block.size();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    // Newer releases deprecate hd2 in favour of a differently typed twin;
    // the behaviour is the same.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const auto used = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
#pragma GCC diagnostic pop
    if (used < 0) {
      if (used == NGHTTP2_ERR_NOMEM) throw std::bad_alloc();
      return unexpected(HpackError::malformed);
    }
    in += used;
    left -= static_cast<std::size_t>(used);
    if (flags & NGHTTP2_HD_INFLATE_EMIT) {
      const std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
      const std::string_view value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
      if (!sink(ctx, name, value)) return unexpected(HpackError::stopped);
    }
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      nghttp2_hd_inflate_end_headers(inflater);
      return Ok{};
    }
    // With the whole block given as final input the inflater either emits,
    // finishes or fails; anything else would loop forever.
    if (used == 0 && !(flags & NGHTTP2_HD_INFLATE_EMIT)) return unexpected(HpackError::malformed);
  }
}

}  // namespace velmor::protocol::http2
