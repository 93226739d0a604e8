// Http1Stream over arbitrary bytes: feeding the input whole or cut in pieces
// gives the same messages, and the held buffer respects its bound.
// Http1Connection over the two directions of a connection (input bit 1):
// whole or cut records give the same exchanges, so do the client's bytes fed
// before the server's, and every bound holds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "velmor/protocol/http1/connection.hpp"
#include "velmor/protocol/http1/stream.hpp"

namespace {

struct Outcome {
  std::vector<velmor::protocol::ParsedHttp> messages;
  std::optional<std::string_view> reason;
};

bool same(const velmor::protocol::ParsedHttp& a, const velmor::protocol::ParsedHttp& b) {
  return a.head.bytes() == b.head.bytes() && a.body.view() == b.body.view() && a.truncated == b.truncated &&
         a.status == b.status && a.header_len == b.header_len && a.header_count() == b.header_count() &&
         a.limitations == b.limitations;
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

// One record of a connection: direction and bytes.
struct Chunk {
  bool from_client;
  std::string_view bytes;
};

// Records: a byte (direction in bit 0, length in the others), then the bytes.
std::vector<Chunk> split_records(std::string_view input) {
  std::vector<Chunk> chunks;
  while (!input.empty()) {
    const auto head = static_cast<unsigned char>(input.front());
    input.remove_prefix(1);
    const std::size_t n = std::min<std::size_t>(head >> 1, input.size());
    chunks.push_back({(head & 1) != 0, input.substr(0, n)});
    input.remove_prefix(n);
  }
  return chunks;
}

bool same_exchange(const velmor::protocol::Http1Exchange& a, const velmor::protocol::Http1Exchange& b) {
  if (!same(a.request, b.request) || a.upgraded != b.upgraded || a.interim.size() != b.interim.size()) return false;
  if (a.response.has_value() != b.response.has_value() || (a.response && !same(*a.response, *b.response))) return false;
  for (std::size_t i = 0; i < a.interim.size(); ++i) {
    if (!same(a.interim[i], b.interim[i])) return false;
  }
  return true;
}

struct ConnectionOutcome {
  std::vector<velmor::protocol::Http1Exchange> exchanges;
  std::optional<std::string_view> reason;
  velmor::Bytes client_after;
  velmor::Bytes server_after;
};

ConnectionOutcome run_connection(const std::vector<Chunk>& chunks, const velmor::Limits& limits, std::size_t piece) {
  velmor::protocol::Http1Connection connection(limits);
  ConnectionOutcome out;
  const auto keep = [&out](std::vector<velmor::protocol::Http1Exchange>&& exchanges) {
    for (auto& e : exchanges) out.exchanges.push_back(std::move(e));
  };
  for (const Chunk& chunk : chunks) {
    std::string_view rest = chunk.bytes;
    do {
      const std::size_t n = std::min(piece, rest.size());
      keep(connection.feed(chunk.from_client, rest.substr(0, n)));
      rest.remove_prefix(n);
      if (connection.held_bytes() > limits.max_body_bytes + limits.max_stream_buffer_bytes) std::abort();
      if (auto upgraded = connection.take_upgraded()) {
        velmor::append(out.client_after, velmor::as_view(upgraded->first));
        velmor::append(out.server_after, velmor::as_view(upgraded->second));
      }
    } while (!rest.empty());
  }
  out.reason = connection.disabled_reason();
  keep(connection.close());
  if (auto upgraded = connection.take_upgraded()) {
    velmor::append(out.client_after, velmor::as_view(upgraded->first));
    velmor::append(out.server_after, velmor::as_view(upgraded->second));
  }
  return out;
}

bool same_connection(const ConnectionOutcome& a, const ConnectionOutcome& b) {
  if (a.exchanges.size() != b.exchanges.size() || a.client_after != b.client_after ||
      a.server_after != b.server_after) {
    return false;
  }
  for (std::size_t i = 0; i < a.exchanges.size(); ++i) {
    if (!same_exchange(a.exchanges[i], b.exchanges[i])) return false;
  }
  return true;
}

void fuzz_connection(std::string_view input, std::size_t piece) {
  velmor::Limits limits;
  limits.max_headers = 8;
  limits.max_body_bytes = 64;
  limits.max_opaque_body_bytes = 16;
  limits.max_stream_buffer_bytes = 1 << 20;
  limits.max_streams = 1 << 20;
  const std::vector<Chunk> chunks = split_records(input);
  std::vector<Chunk> client_first;
  for (const Chunk& c : chunks) {
    if (c.from_client) client_first.push_back(c);
  }
  for (const Chunk& c : chunks) {
    if (!c.from_client) client_first.push_back(c);
  }

  const ConnectionOutcome whole = run_connection(chunks, limits, SIZE_MAX);
  const ConnectionOutcome pieces = run_connection(chunks, limits, piece);
  const ConnectionOutcome reordered = run_connection(client_first, limits, SIZE_MAX);
  // A latch-off may be seen at different points (a head that never
  // completes), and it stops the connection; without one the order of the
  // two directions and the cuts make no difference.
  if (whole.reason || pieces.reason || reordered.reason) return;
  if (!same_connection(whole, pieces) || !same_connection(whole, reordered)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  if ((data[0] & 2) != 0) {
    fuzz_connection(std::string_view(reinterpret_cast<const char*>(data + 2), size - 2), 1 + data[1] % 64);
    return 0;
  }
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
