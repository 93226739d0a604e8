// Byte-class masks over 64 bytes of a text at a time, for the scans that look
// for a short pattern of byte classes (a run of digits between separators, two
// capitals and two digits, a literal prefix) at every position at once: each
// pattern is an AND of shifted class masks, and the positions where it holds
// are its set bits.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmor::pii::detail {

// The 64 bytes text[base - 1, base + 63): bit k of a mask stands for
// text[base - 1 + k], so a pattern may look one byte back and up to
// kLookahead bytes past the kStride positions [base, base + kStride) it is
// read at. Bytes outside the text read as NUL, which no class used here holds
// (a NUL in the text is in none either).
class ByteBlock {
 public:
  static constexpr std::size_t kSize = 64;
  static constexpr std::size_t kStride = 48;
  static constexpr std::size_t kLookahead = kSize - 1 - kStride;

  ByteBlock(std::string_view text, std::size_t base) noexcept {
    const std::size_t n = text.size();
    if (base >= 1 && base - 1 + kSize <= n) {
      bytes_ = reinterpret_cast<const unsigned char*>(text.data()) + base - 1;
      return;
    }
    // Near either end of the text: a zero-padded copy.
    std::memset(padded_, 0, kSize);
    const std::size_t first = base == 0 ? 1 : 0;  // no byte before the text
    const std::size_t from = base - 1 + first;
    if (from < n) std::memcpy(padded_ + first, text.data() + from, std::min(kSize - first, n - from));
    bytes_ = padded_;
  }
  ByteBlock(const ByteBlock&) = delete;
  ByteBlock& operator=(const ByteBlock&) = delete;

  // Bytes lo..hi (lo >= 1).
  std::uint64_t range(unsigned char lo, unsigned char hi) const noexcept {
#if defined(__SSE2__)
    // Shift lo..hi onto the lowest signed values; one signed compare then selects them.
    const __m128i shift = _mm_set1_epi8(static_cast<char>(0x80 - lo));
    const __m128i bound = _mm_set1_epi8(static_cast<char>(0x80 + (hi - lo) + 1));
    return collect([&](__m128i x) { return _mm_cmplt_epi8(_mm_add_epi8(x, shift), bound); });
#else
    return collect([&](unsigned char c) { return c >= lo && c <= hi; });
#endif
  }

  std::uint64_t equal(unsigned char c) const noexcept {
#if defined(__SSE2__)
    const __m128i value = _mm_set1_epi8(static_cast<char>(c));
    return collect([&](__m128i x) { return _mm_cmpeq_epi8(x, value); });
#else
    return collect([&](unsigned char b) { return b == c; });
#endif
  }

  std::uint64_t digits() const noexcept { return range('0', '9'); }
  std::uint64_t upper() const noexcept { return range('A', 'Z'); }
  std::uint64_t hex() const noexcept { return digits() | range('A', 'F') | range('a', 'f'); }

 private:
#if defined(__SSE2__)
  template <class Test>
  std::uint64_t collect(Test&& test) const noexcept {
    std::uint64_t out = 0;
    for (int i = 0; i < 4; ++i) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes_ + 16 * i));
      out |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(test(x)))) << (16 * i);
    }
    return out;
  }
#else
  template <class Test>
  std::uint64_t collect(Test&& test) const noexcept {
    std::uint64_t out = 0;
    for (std::size_t k = 0; k < kSize; ++k) out |= static_cast<std::uint64_t>(test(bytes_[k]) ? 1 : 0) << k;
    return out;
  }
#endif

  const unsigned char* bytes_;
  unsigned char padded_[kSize];
};

// Successive positions p >= `from` of a text where `pattern(block)` has the
// bit of p set (bit 1 + p - base of the block read at base), in increasing
// order; `next()` returns the text's size when there are no more.
template <class Pattern>
class PatternScan {
 public:
  PatternScan(std::string_view text, std::size_t from, Pattern pattern) noexcept
      : text_(text), base_(from), pattern_(pattern) {
    load();
  }

  std::size_t next() noexcept {
    while (pending_ == 0) {
      if (base_ + ByteBlock::kStride >= text_.size()) return text_.size();
      base_ += ByteBlock::kStride;
      load();
    }
    const std::size_t p = base_ - 1 + static_cast<std::size_t>(std::countr_zero(pending_));
    pending_ &= pending_ - 1;
    return p;
  }

 private:
  void load() noexcept {
    if (base_ >= text_.size()) {
      pending_ = 0;
      return;
    }
    const std::size_t count = std::min(ByteBlock::kStride, text_.size() - base_);
    const std::uint64_t positions = ((std::uint64_t{1} << count) - 1) << 1;
    pending_ = pattern_(ByteBlock(text_, base_)) & positions;
  }

  std::string_view text_;
  std::size_t base_;
  Pattern pattern_;
  std::uint64_t pending_ = 0;
};

}  // namespace velmor::pii::detail
