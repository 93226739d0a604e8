// gRPC length-prefixed message framing of one direction's body, and the
// canonical names of gRPC status codes.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace velmor::protocol {

struct GrpcMessage {
  bool compressed = false;   // the prefix's flag byte was not zero
  std::uint32_t length = 0;  // payload length as declared by the prefix
};

struct GrpcFrames {
  std::vector<GrpcMessage> messages;
  bool truncated = false;  // the body ended inside a prefix or a payload
};

GrpcFrames parse_grpc_frames(std::string_view body);

// "OK" .. "UNAUTHENTICATED" for 0..16, "UNKNOWN_CODE" for anything else.
std::string_view grpc_status_name(std::int32_t code) noexcept;

}  // namespace velmor::protocol
