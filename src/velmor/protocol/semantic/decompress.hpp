// Bounded decoding of compressed response bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::protocol::semantic {

// Decodes `body` when it looks compressed: a first byte 0x78 means a zlib
// stream (RFC 1950), a first pair 0x1f 0x8b a gzip member (RFC 1952; only the
// first member is decoded). Returns nullopt when the body does not look
// compressed, is corrupt or truncated, or would decode to more than
// `max_decoded_bytes` bytes; decoding stops one byte past that bound, so a
// compression bomb costs at most that much memory.
std::optional<std::string> decode_body(std::string_view body, std::uint64_t max_decoded_bytes);

}  // namespace velmor::protocol::semantic
