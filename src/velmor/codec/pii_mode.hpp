// The `pii_mode` argument of the encoders: "off" or "mask", compared exactly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "velmor/core/result.hpp"

namespace velmor::codec {

enum class PiiMode : std::uint8_t { Off, Mask };

// Anything but "off" and "mask" fails with the message
//   unsupported pii_mode "<mode, escaped>" (expected "mask" or "off")
// where the mode has a backslash before each double quote and backslash and
// its control characters written as escapes (\n, \t, \r, \0, \u{1b}).
Result<PiiMode, std::string> parse_pii_mode(std::string_view mode);

// The quoted, escaped form used in that message: "MASK" -> "\"MASK\"".
std::string debug_quote(std::string_view text);

}  // namespace velmor::codec
