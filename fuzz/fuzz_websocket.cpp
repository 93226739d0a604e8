// WsParser over arbitrary bytes: feeding the input whole or cut in pieces gives
// the same frames, messages and latch state, and messages respect the sample bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velmor/protocol/websocket.hpp"

namespace {

using velmor::protocol::WsFeedResult;
using velmor::protocol::WsFrame;
using velmor::protocol::WsParser;

bool same(const WsFrame& a, const WsFrame& b) {
  return a.fin == b.fin && a.opcode == b.opcode && a.masked == b.masked && a.payload_len == b.payload_len &&
         a.close_code == b.close_code;
}

struct Outcome {
  WsFeedResult result;
  bool disabled = false;
};

Outcome run(std::string_view data, const velmor::Limits& limits, std::size_t piece) {
  WsParser parser(limits);
  Outcome out;
  while (!data.empty()) {
    const std::size_t n = piece < data.size() ? piece : data.size();
    auto result = parser.feed(data.substr(0, n));
    for (auto& f : result.frames) out.result.frames.push_back(f);
    for (auto& m : result.messages) {
      if (m.size() > limits.ws_sample_bytes) std::abort();
      out.result.messages.push_back(std::move(m));
    }
    // At most one frame (header, key, payload) is ever held.
    if (parser.buffered_len() > 14 + limits.max_ws_frame_bytes) std::abort();
    data.remove_prefix(n);
  }
  out.disabled = parser.is_disabled();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  velmor::Limits limits;
  limits.ws_sample_bytes = data[0] % 32;
  limits.max_ws_frame_bytes = 1 + data[1] * 8;
  const std::size_t piece = 1 + data[2] % 32;
  const std::string_view input(reinterpret_cast<const char*>(data + 3), size - 3);

  const Outcome whole = run(input, limits, input.size() + 1);
  const Outcome pieces = run(input, limits, piece);
  if (whole.disabled != pieces.disabled || whole.result.messages != pieces.result.messages) std::abort();
  if (whole.result.frames.size() != pieces.result.frames.size()) std::abort();
  for (std::size_t i = 0; i < whole.result.frames.size(); ++i) {
    if (!same(whole.result.frames[i], pieces.result.frames[i])) std::abort();
  }
  return 0;
}
