// UTF-8 validation (RFC 3629: no overlong forms, no surrogates, nothing past
// U+10FFFF).
#pragma once

#include <string_view>

namespace velmor::utf8 {

bool is_valid(std::string_view text) noexcept;

}  // namespace velmor::utf8
