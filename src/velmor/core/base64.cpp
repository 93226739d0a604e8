/*
 * Encodes bytes as padded standard base64, three bytes per four characters, and decodes only
 * strictly padded text through a 256-entry lookup table.
 */
#include "velmor/core/base64.hpp"

#include <array>

namespace velmor::base64 {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

std::string encode(const std::uint8_t* data, std::size_t size) {
  // Prefilled with '=', so the padding of a short last group is already in place.
  std::string out(encoded_size(size), '=');
  char* p = out.data();
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t group = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    *p++ = kAlphabet[group >> 18];
    *p++ = kAlphabet[(group >> 12) & 0x3F];
    *p++ = kAlphabet[(group >> 6) & 0x3F];
    *p++ = kAlphabet[group & 0x3F];
  }
  // One leftover byte fills two characters and two bytes fill three; 4 bytes give 8 characters
  // ending in "==".
  if (const std::size_t rest = size - i; rest != 0) {
    std::uint32_t group = std::uint32_t{data[i]} << 16;
    if (rest == 2) group |= std::uint32_t{data[i + 1]} << 8;
    *p++ = kAlphabet[group >> 18];
    *p++ = kAlphabet[(group >> 12) & 0x3F];
    if (rest == 2) *p = kAlphabet[(group >> 6) & 0x3F];  // the rest stays "="
  }
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  // Built at compile time: every byte outside the alphabet maps to -1, '=' included.
  static constexpr auto kValues = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    for (std::size_t i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return values;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // A nonzero multiple of 4 makes size()-2 valid; a third '=' is not a pad position, reads as -1
  // and fails.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const bool pad = last && j >= 4 - padding;
      const std::int8_t value = pad ? 0 : kValues[static_cast<unsigned char>(text[i + j])];
      if (value < 0) return std::nullopt;
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    // Pad positions count as zero bits, so a last group with two '=' yields one byte.
    const std::size_t produce = last ? 3 - padding : 3;
    for (std::size_t j = 0; j < produce; ++j) out.push_back(static_cast<char>((group >> (16 - 8 * j)) & 0xFF));
  }
  return out;
}

}  // namespace velmor::base64
