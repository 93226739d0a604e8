// Base64 encoding, RFC 4648 standard alphabet ("+", "/"), padded with "=".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::base64 {

// Characters the encoding of `size` bytes takes: 4 * ceil(size / 3).
constexpr std::size_t encoded_size(std::size_t size) noexcept { return (size + 2) / 3 * 4; }

std::string encode(const std::uint8_t* data, std::size_t size);

// The bytes of a padded encoding (length a multiple of 4, at most two "="
// at the end); nullopt for anything else, line breaks included.
std::optional<std::string> decode(std::string_view text);

}  // namespace velmor::base64
