// An HTTP/2 connection over arbitrary traffic. The input is a series of
// chunks, each led by one control byte: bit 0 is the direction (1 = client),
// the other seven bits the chunk's length. Bodies must stay within their caps
// and a latched-off connection must stay silent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velmor/protocol/http2/connection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmor::Limits limits;
  limits.max_streams = 4;
  limits.max_body_bytes = 64;
  limits.max_opaque_body_bytes = 16;
  limits.max_stream_buffer_bytes = 4096;
  velmor::protocol::Http2Connection connection(limits);
  std::size_t pos = 0;
  while (pos < size) {
    const bool from_client = (data[pos] & 1) != 0;
    std::size_t length = data[pos] >> 1;
    ++pos;
    if (length > size - pos) length = size - pos;
    const bool was_broken = connection.broken();
    const auto result =
        connection.feed(from_client, std::string_view(reinterpret_cast<const char*>(data + pos), length));
    pos += length;
    if (was_broken && (!result.ended_requests.empty() || !result.transactions.empty())) std::abort();
    for (const auto& txn : result.transactions) {
      if (txn.request_body.size() > limits.max_body_bytes || txn.response_body.size() > limits.max_body_bytes) {
        std::abort();
      }
    }
  }
  return 0;
}
