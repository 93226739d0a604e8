// A text quoted for an error message, so a caller can see exactly what was
// refused: "MASK" -> "\"MASK\"", with a backslash before each double quote and
// backslash and control characters written as escapes (\n, \t, \r, \0,
// \u{1b}, C1 controls as \u{85}).
#pragma once

#include <string>
#include <string_view>

namespace velmor {

std::string debug_quote(std::string_view text);

}  // namespace velmor
