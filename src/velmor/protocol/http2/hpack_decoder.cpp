#include "velmor/protocol/http2/hpack_decoder.hpp"

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace velmor::protocol::http2 {

namespace {

// Each block handed to the inflater is led by its requested size, so frees
// can be counted without asking the allocator.
constexpr std::size_t kSizeHeader = alignof(std::max_align_t);
// What one allocation costs beyond its request: the size header and the
// allocator's own chunk header and rounding (at most 24 bytes with glibc).
constexpr std::size_t kPerAllocation = kSizeHeader + 24;

}  // namespace

// The inflater allocates through the counting functions below, so the memory
// its table holds is known exactly however the library lays entries out.
struct HpackDecoder::Inflater {
  // The inflater keeps a pointer to this (whatever its documentation says),
  // so it lives as long as the inflater, at a fixed address.
  nghttp2_mem mem{this, &allocate, &release, &allocate_zeroed, &reallocate};
  nghttp2_hd_inflater* raw = nullptr;
  std::uint64_t live = 0;      // bytes currently allocated, bookkeeping included
  std::uint64_t baseline = 0;  // `live` when the decoder was new

  Inflater() {
    if (nghttp2_hd_inflate_new2(&raw, &mem) != 0) throw std::bad_alloc();
    // Raising the acknowledged maximum does not shrink or grow the current
    // 4096-byte table; it only lets the encoder's size updates go that high.
    if (nghttp2_hd_inflate_change_table_size(raw, UINT32_MAX) != 0) {
      nghttp2_hd_inflate_del(raw);
      throw std::bad_alloc();
    }
    baseline = live;
  }
  ~Inflater() { nghttp2_hd_inflate_del(raw); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  static std::size_t size_of(void* ptr) {
    std::size_t size = 0;
    std::memcpy(&size, static_cast<unsigned char*>(ptr) - kSizeHeader, sizeof size);
    return size;
  }
  static void* place(void* block, std::size_t size, void* self) {
    std::memcpy(block, &size, sizeof size);
    static_cast<Inflater*>(self)->live += size + kPerAllocation;
    return static_cast<unsigned char*>(block) + kSizeHeader;
  }
  static void* allocate(std::size_t size, void* self) {
    if (size > SIZE_MAX - kSizeHeader) return nullptr;
    void* block = std::malloc(size + kSizeHeader);
    return block ? place(block, size, self) : nullptr;
  }
  static void* allocate_zeroed(std::size_t count, std::size_t size, void* self) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    void* ptr = allocate(count * size, self);
    if (ptr) std::memset(ptr, 0, count * size);
    return ptr;
  }
  static void release(void* ptr, void* self) {
    if (!ptr) return;
    static_cast<Inflater*>(self)->live -= size_of(ptr) + kPerAllocation;
    std::free(static_cast<unsigned char*>(ptr) - kSizeHeader);
  }
  static void* reallocate(void* ptr, std::size_t size, void* self) {
    if (!ptr) return allocate(size, self);
    if (size > SIZE_MAX - kSizeHeader) return nullptr;
    const std::size_t old = size_of(ptr);
    void* block = std::realloc(static_cast<unsigned char*>(ptr) - kSizeHeader, size + kSizeHeader);
    if (!block) return nullptr;
    static_cast<Inflater*>(self)->live -= old + kPerAllocation;
    return place(block, size, self);
  }
};

HpackDecoder::HpackDecoder() : inflater_(std::make_unique<Inflater>()) {}
HpackDecoder::~HpackDecoder() = default;
HpackDecoder::HpackDecoder(HpackDecoder&& other) noexcept = default;
HpackDecoder& HpackDecoder::operator=(HpackDecoder&& other) noexcept = default;

std::uint64_t HpackDecoder::held_bytes() const noexcept {
  if (!inflater_) return 0;  // moved from
  return inflater_->live > inflater_->baseline ? inflater_->live - inflater_->baseline : 0;
}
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
