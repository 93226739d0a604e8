/*
 * Implements the checked reads of Reader and its error reporting. Each read advances through the
 * one buffer. On bad input it returns false after storing a description in the reader's
 * DecodeError, which to_string renders after the message/field stack. skip consumes fields the
 * caller does not handle, recursing through groups.
 */
#include "velmor/codec/wire.hpp"

#include <simdjson.h>

namespace velmor::codec {

std::string_view wire_type_name(WireType type) noexcept {
  switch (type) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  // Reached only for values outside the enumeration; key rejects those before casting.
  return "Unknown";
}

std::string DecodeError::to_string() const {
  std::string text = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : stack) {
    text.append(message).append(".").append(field).append(": ");
  }
  text += description;
  return text;
}

bool Reader::fail(std::string description) {
  error_.description = std::move(description);
  return false;
}

// Reports the total budget that was set, not what was left.
bool Reader::over_budget() { return fail("decoded size exceeds the budget of " + std::to_string(budget_) + " bytes"); }

bool Reader::wrong_wire_type(WireType actual, WireType expected) {
  std::string text = "invalid wire type: ";
  text.append(wire_type_name(actual)).append(" (expected ").append(wire_type_name(expected)).append(")");
  return fail(std::move(text));
}

bool Reader::varint_slow(std::uint64_t& out) noexcept {
  std::uint64_t value = 0;
  for (int count = 0; count < 10 && p_ != end_; ++count) {
    const std::uint8_t byte = *p_++;
    // Base 128 with the low group first: AC 02 gives 0x2C | (0x02 << 7) = 300. Bytes read before a
    // failure stay consumed.
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * count);
    if (byte < 0x80) {
      // The tenth byte may only carry the 64th bit.
      if (count == 9 && byte >= 0x02) break;
      out = value;
      return true;
    }
  }
  error_.description = "invalid varint";
  return false;
}

bool Reader::key(std::uint32_t& number, WireType& type) {
  std::uint64_t key = 0;
  if (!varint(key)) return false;
  // The key must fit in 32 bits; 0x0A gives field 1 with wire type 2. Wire types 6 and 7 and field
  // 0 are rejected, so the cast below always yields a named WireType.
  if (key > 0xFFFFFFFFull) return fail("invalid key value: " + std::to_string(key));
  const auto wire = static_cast<std::uint32_t>(key & 0x07);
  if (wire > 5) return fail("invalid wire type value: " + std::to_string(wire));
  number = static_cast<std::uint32_t>(key) >> 3;
  if (number == 0) return fail("invalid tag value: 0");
  type = static_cast<WireType>(wire);
  return true;
}

bool Reader::length(std::size_t& out) {
  std::uint64_t len = 0;
  if (!varint(len)) return false;
  // Checked only against the end of the whole buffer; once it passes, the cast cannot truncate.
  if (len > remaining()) return fail("buffer underflow");
  out = static_cast<std::size_t>(len);
  return true;
}

bool Reader::fixed32(std::uint32_t& out) {
  if (remaining() < 4) return fail("buffer underflow");
  std::uint32_t value = 0;
  // Assembled little-endian byte by byte, so the result does not depend on host byte order.
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(p_[i]) << (8 * i);
  p_ += 4;
  out = value;
  return true;
}

bool Reader::fixed64(std::uint64_t& out) {
  if (remaining() < 8) return fail("buffer underflow");
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(p_[i]) << (8 * i);
  p_ += 8;
  out = value;
  return true;
}

bool Reader::bytes(const std::uint8_t*& data, std::size_t& size) {
  if (!length(size)) return false;
  // The view points into the input buffer and is valid only while that buffer is.
  data = p_;
  p_ += size;
  return true;
}

bool Reader::skip(std::uint32_t number, WireType type, int budget) {
  // Each group level costs one unit, so deep nesting fails instead of exhausting the stack.
  if (budget <= 0) return fail("recursion limit reached");
  std::uint64_t len = 0;
  switch (type) {
    case WireType::Varint: {
      std::uint64_t ignored = 0;
      if (!varint(ignored)) return false;
      break;
    }
    case WireType::ThirtyTwoBit: len = 4; break;
    case WireType::SixtyFourBit: len = 8; break;
    case WireType::LengthDelimited:
      // This length is checked after the switch together with the fixed sizes; varints and groups
      // leave len at 0.
      if (!varint(len)) return false;
      break;
    case WireType::StartGroup:
      for (;;) {
        std::uint32_t inner = 0;
        WireType inner_type{};
        if (!key(inner, inner_type)) return false;
        if (inner_type == WireType::EndGroup) {
          // A group must close with an end tag carrying its own field number.
          if (inner != number) return fail("unexpected end group tag");
          break;
        }
        if (!skip(inner, inner_type, budget - 1)) return false;
      }
      break;
    case WireType::EndGroup: return fail("unexpected end group tag");
  }
  if (len > remaining()) return fail("buffer underflow");
  p_ += len;
  return true;
}

bool valid_utf8(const std::uint8_t* data, std::size_t size) noexcept {
  return simdjson::validate_utf8(reinterpret_cast<const char*>(data), size);
}

}  // namespace velmor::codec
