// gRPC framing over arbitrary bytes: every listed message must lie inside the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velmor/protocol/grpc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto frames = velmor::protocol::parse_grpc_frames(body);
  std::size_t consumed = 0;
  for (const auto& message : frames.messages) consumed += 5 + std::size_t{message.length};
  if (consumed > size || (!frames.truncated && consumed != size)) std::abort();
  return 0;
}
