// The record of bounds every parser and encoder copies. The field list is kept
// once, here, and drives the struct, the Python class and limits_defaults().
#pragma once

#include <cstdint>

namespace velmor {

// X(name, type, default) in the record's public order.
#define VELMOR_LIMITS_FIELDS(X)                             \
  X(max_headers, std::uint64_t, 96)                         \
  X(max_body_bytes, std::uint64_t, 33554432)                \
  X(max_opaque_body_bytes, std::uint64_t, 262144)           \
  X(max_stream_buffer_bytes, std::uint64_t, 16777216)       \
  X(max_decoded_bytes, std::uint64_t, 8388608)              \
  X(max_streams, std::uint64_t, 1024)                       \
  X(max_ws_frame_bytes, std::uint64_t, 1048576)             \
  X(ws_sample_bytes, std::uint64_t, 65536)                  \
  X(max_connections, std::uint64_t, 4096)                   \
  X(max_sessions, std::uint64_t, 512)                       \
  X(max_session_entries, std::uint64_t, 256)                \
  X(max_units, std::uint64_t, 512)                          \
  X(max_entries_per_unit, std::uint64_t, 256)               \
  X(mcp_sniff_bytes, std::uint64_t, 8192)                   \
  X(max_buffer_spans, std::uint64_t, 2048)                  \
  X(max_buffer_bytes, std::uint64_t, 67108864)              \
  X(replay_buffer_size, std::uint64_t, 100)                 \
  X(max_otel_bridge_body_bytes, std::uint64_t, 4194304)     \
  X(max_otel_bridge_spans_per_session, std::uint64_t, 2048) \
  X(zstd_level, std::int32_t, 3)                            \
  X(max_otlp_attribute_bytes, std::uint64_t, 1048576)       \
  X(max_otlp_request_bytes, std::uint64_t, 4194304)         \
  X(max_link_targets, std::uint64_t, 256)

struct Limits {
#define VELMOR_LIMITS_MEMBER(name, type, value) type name = value;
  VELMOR_LIMITS_FIELDS(VELMOR_LIMITS_MEMBER)
#undef VELMOR_LIMITS_MEMBER
};

}  // namespace velmor
