// Http1Stream over arbitrary bytes: feeding the input whole or cut in pieces
// gives the same messages, and the held buffer respects its bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "velmor/protocol/http1/stream.hpp"

namespace {

struct Outcome {
  std::vector<velmor::protocol::ParsedHttp> messages;
  std::optional<std::string_view> reason;
};

bool same(const velmor::protocol::ParsedHttp& a, const velmor::protocol::ParsedHttp& b) {
  return a.head.bytes() == b.head.bytes() && a.body.view() == b.body.view() && a.truncated == b.truncated && a.status == b.status &&
         a.header_len == b.header_len && a.header_count() == b.header_count() && a.limitations == b.limitations;
}

Outcome run(std::string_view data, bool is_request, const velmor::Limits& limits, std::size_t piece) {
  velmor::protocol::Http1Stream stream(is_request, limits);
  Outcome out;
  while (!data.empty()) {
    const std::size_t n = piece < data.size() ? piece : data.size();
    for (auto& m : stream.feed(data.substr(0, n))) out.messages.push_back(std::move(m));
    if (stream.buffered() > limits.max_stream_buffer_bytes) std::abort();
    data.remove_prefix(n);
  }
  out.reason = stream.disabled_reason();
  if (auto flushed = stream.flush_truncated()) out.messages.push_back(std::move(*flushed));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool is_request = (data[0] & 1) != 0;
  const std::size_t piece = 1 + data[1] % 64;
  velmor::Limits limits;
  limits.max_headers = 8;
  limits.max_body_bytes = 64;
  limits.max_opaque_body_bytes = 16;
  limits.max_stream_buffer_bytes = 1 << 20;
  const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);

  const Outcome whole = run(input, is_request, limits, input.size() + 1);
  const Outcome pieces = run(input, is_request, limits, piece);
  if (whole.messages.size() != pieces.messages.size()) std::abort();
  for (std::size_t i = 0; i < whole.messages.size(); ++i) {
    if (!same(whole.messages[i], pieces.messages[i])) std::abort();
  }
  // Garbage in a head that never completes may be seen by one run and not
  // yet by the other; anything else must match.
  if (whole.reason != pieces.reason && pieces.reason.has_value()) std::abort();
  return 0;
}
