/*
 * Walks a gRPC body as a chain of 5-byte prefixes, each a flag byte and a big-endian 32-bit
 * length, followed by its payload. It records each message's flag and declared length without
 * copying any payload, and maps status codes to names by indexing a table.
 */
#include "velmor/protocol/grpc.hpp"

#include <array>

namespace velmor::protocol {

namespace {
constexpr std::size_t kPrefixBytes = 5;

constexpr std::array<std::string_view, 17> kStatusNames = {
    "OK",        "CANCELLED",       "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS",  "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",   "OUT_OF_RANGE",    "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
    "DATA_LOSS", "UNAUTHENTICATED",
};
}  // namespace

GrpcFrames parse_grpc_frames(std::string_view body) {
  GrpcFrames frames;
  std::size_t pos = 0;
  while (pos != body.size()) {
    // A leftover of 1 to 4 bytes cannot hold a prefix; messages already read are kept.
    if (body.size() - pos < kPrefixBytes) {
      frames.truncated = true;
      break;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(body.data() + pos);
    // Bytes 1 to 4 are the length, most significant first: 00 00 01 00 gives 256.
    const std::uint32_t length =
        (std::uint32_t{p[1]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 8) | std::uint32_t{p[4]};
    // Compare against what remains so the sum cannot overflow.
    if (length > body.size() - pos - kPrefixBytes) {
      frames.truncated = true;
      break;
    }
    frames.messages.push_back({p[0] != 0, length});
    pos += kPrefixBytes + length;
  }
  return frames;
}

std::string_view grpc_status_name(std::int32_t code) noexcept {
  if (code < 0 || static_cast<std::size_t>(code) >= kStatusNames.size()) return "UNKNOWN_CODE";
  return kStatusNames[static_cast<std::size_t>(code)];
}

}  // namespace velmor::protocol
