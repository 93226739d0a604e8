/*
 * Checks that a text is valid UTF-8 using simdjson's validator.
 */
#include "velmor/core/utf8.hpp"

#include <simdjson.h>

namespace velmor::utf8 {

bool is_valid(std::string_view text) noexcept { return simdjson::validate_utf8(text.data(), text.size()); }

}  // namespace velmor::utf8
