// Base64 encoding, RFC 4648 standard alphabet ("+", "/"), padded with "=".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmor::base64 {

// Characters the encoding of `size` bytes takes: 4 * ceil(size / 3).
constexpr std::size_t encoded_size(std::size_t size) noexcept { return (size + 2) / 3 * 4; }

std::string encode(const std::uint8_t* data, std::size_t size);

}  // namespace velmor::base64
