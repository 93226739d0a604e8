// Per-message body caps chosen by media type; shared by the HTTP/1 and HTTP/2
// parsers. Text-like and untyped bodies get max_body_bytes, opaque ones
// max_opaque_body_bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/core/limits.hpp"

namespace velmor::protocol {

// The header value cut at the first ';', trimmed and ASCII-lower-cased.
std::string bare_media_type(std::string_view content_type);

// max_body_bytes when the value is absent or names a text-like media type.
std::uint64_t cap_for_content_type(std::optional<std::string_view> content_type, const Limits& limits);

}  // namespace velmor::protocol
