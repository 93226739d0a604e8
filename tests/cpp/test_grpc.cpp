#include <string>

#include "check.hpp"
#include "velmor/protocol/grpc.hpp"

using velmor::protocol::parse_grpc_frames;

TEST_CASE(grpc_length_near_u32_max_does_not_wrap) {
  // A declared length of 0xFFFFFFFF must be treated as running past the body.
  const std::string body(
      "\x00\xff\xff\xff\xff"
      "abc",
      8);
  const auto frames = parse_grpc_frames(body);
  CHECK(frames.messages.empty());
  CHECK(frames.truncated);
}
