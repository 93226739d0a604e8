// Protobuf wire primitives: varints, field keys, fixed-width values, the
// exact-size writer and the bounded reader with its decode error.
//
// Messages are not encoded by hand with these: describe the message once in
// a MessageSpec (message.hpp) and let the generic code size, write and read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::codec {

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

std::string_view wire_type_name(WireType type) noexcept;

// Bytes a varint of `value` takes (1 to 10).
constexpr std::size_t varint_size(std::uint64_t value) noexcept {
  // (bits * 9 + 64) / 64 is ceil(bits / 7) for 1..64 significant bits.
  const int bits = 64 - __builtin_clzll(value | 1);
  return static_cast<std::size_t>((bits * 9 + 64) / 64);
}

constexpr std::uint32_t make_key(std::uint32_t number, WireType type) noexcept {
  return (number << 3) | static_cast<std::uint32_t>(type);
}

// Copies `size` bytes to `to` and returns their end. Pieces of up to 32
// bytes (keys, ids, short texts) are copied inline as two halves that may
// overlap, where a call to memcpy would cost more than the copy.
[[gnu::always_inline]] inline std::uint8_t* copy_bytes(std::uint8_t* to, const void* data, std::size_t size) noexcept {
  const auto* from = static_cast<const std::uint8_t*>(data);
  const auto halves = [&]<std::size_t N>() {
    unsigned char head[N], tail[N];
    std::memcpy(head, from, N);
    std::memcpy(tail, from + size - N, N);
    std::memcpy(to, head, N);
    std::memcpy(to + size - N, tail, N);
  };
  if (size > 32) {
    std::memcpy(to, from, size);
  } else if (size >= 16) {
    halves.template operator()<16>();
  } else if (size >= 8) {
    halves.template operator()<8>();
  } else if (size >= 4) {
    halves.template operator()<4>();
  } else if (size != 0) {
    to[0] = from[0];
    to[size / 2] = from[size / 2];
    to[size - 1] = from[size - 1];
  }
  return to + size;
}

// Writes into a buffer sized beforehand; the caller guarantees the room.
class Writer {
 public:
  explicit Writer(std::uint8_t* out) noexcept : p_(out) {}

  std::uint8_t* position() const noexcept { return p_; }

  void varint(std::uint64_t value) noexcept {
    while (value >= 0x80) {
      *p_++ = static_cast<std::uint8_t>(value | 0x80);
      value >>= 7;
    }
    *p_++ = static_cast<std::uint8_t>(value);
  }
  void fixed32(std::uint32_t value) noexcept {
    for (int i = 0; i < 4; ++i) *p_++ = static_cast<std::uint8_t>(value >> (8 * i));
  }
  void fixed64(std::uint64_t value) noexcept {
    for (int i = 0; i < 8; ++i) *p_++ = static_cast<std::uint8_t>(value >> (8 * i));
  }
  void raw(const void* data, std::size_t size) noexcept { p_ = copy_bytes(p_, data, size); }

 private:
  std::uint8_t* p_;
};

// A failed parse: the description and, innermost first, the (message, field)
// pairs that were being parsed. Renders as
// "failed to decode Protobuf message: Span.name: EnvelopeItem.payload: ... <description>".
struct DecodeError {
  std::string description;
  std::vector<std::pair<std::string_view, std::string_view>> stack;

  std::string to_string() const;
};

// Nesting allowed below the top-level message.
inline constexpr int kRecursionLimit = 100;

// Reads from one contiguous buffer. Every read is checked against the end of
// the whole buffer; sub-message bounds are checked by the message reader
// after the fact, which decides between "buffer underflow" and "delimited
// length exceeded".
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) noexcept : p_(data), end_(data + size) {}

  const std::uint8_t* position() const noexcept { return p_; }
  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - p_); }
  bool done() const noexcept { return p_ == end_; }

  bool varint(std::uint64_t& out) noexcept {
    if (p_ != end_ && *p_ < 0x80) {
      out = *p_++;
      return true;
    }
    return varint_slow(out);
  }
  // A field key: number and wire type, validated.
  bool key(std::uint32_t& number, WireType& type);
  // A length prefix that must fit in what is left.
  bool length(std::size_t& out);
  bool fixed32(std::uint32_t& out);
  bool fixed64(std::uint64_t& out);
  // A length-delimited payload, viewed in place.
  bool bytes(const std::uint8_t*& data, std::size_t& size);
  // Skips an unknown field of the given wire type; `budget` is the nesting
  // left to the enclosing message (groups nest).
  bool skip(std::uint32_t number, WireType type, int budget);
  // Moves past bytes already checked to be there.
  void advance(std::size_t count) noexcept { p_ += count; }

  // The decoded-size budget. A message on the wire can be two bytes while
  // its decoded form is a large struct, so the message reader charges every
  // message it creates (message.hpp) and the parse fails once the total
  // would pass `bytes`. Unlimited unless set.
  void set_budget(std::size_t bytes) noexcept { budget_ = left_ = bytes; }
  bool charge(std::size_t bytes) {
    if (bytes <= left_) {
      left_ -= bytes;
      return true;
    }
    return over_budget();
  }

  bool fail(std::string description);
  bool wrong_wire_type(WireType actual, WireType expected);
  DecodeError& error() noexcept { return error_; }

 private:
  bool varint_slow(std::uint64_t& out) noexcept;
  bool over_budget();

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::size_t budget_ = SIZE_MAX;
  std::size_t left_ = SIZE_MAX;
  DecodeError error_;
};

// Strict UTF-8 validation (no surrogates, no overlong forms).
bool valid_utf8(const std::uint8_t* data, std::size_t size) noexcept;

}  // namespace velmor::codec
