// AWS event-stream decoding over arbitrary bytes: the first byte sets a piece
// size; the rest fed whole and fed in pieces of that size must give the same
// messages, the same latch-off reason and the same bytes held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "velmor/protocol/aws_event_stream.hpp"

using velmor::protocol::AwsEventMessage;
using velmor::protocol::AwsEventStreamDecoder;

namespace {

bool same(const std::vector<AwsEventMessage>& a, const std::vector<AwsEventMessage>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].payload != b[i].payload || a[i].headers.size() != b[i].headers.size()) return false;
    for (std::size_t j = 0; j < a[i].headers.size(); ++j) {
      if (a[i].headers[j].name != b[i].headers[j].name || a[i].headers[j].value != b[i].headers[j].value) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{data[0]} + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  constexpr std::uint64_t kCap = 4096;

  AwsEventStreamDecoder whole(kCap);
  const auto expected = whole.feed(stream);

  AwsEventStreamDecoder cut(kCap);
  std::vector<AwsEventMessage> got;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    for (auto& message : cut.feed(stream.substr(at, piece))) got.push_back(std::move(message));
  }
  if (!same(expected, got) || whole.disabled_reason() != cut.disabled_reason()) std::abort();
  if (whole.buffered() != cut.buffered() || whole.buffered() > kCap) std::abort();
  if (whole.disabled_reason() && whole.buffered() != 0) std::abort();
  return 0;
}
