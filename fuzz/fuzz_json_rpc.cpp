// JsonRpcStream over arbitrary bytes: feeding the input whole or cut in pieces
// gives the same messages (the bound is above the input size, so neither run
// latches), and every re-serialised member reads back as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "velmor/core/json_reader.hpp"
#include "velmor/protocol/json_rpc.hpp"

namespace {

using velmor::protocol::JsonRpcMessage;
using velmor::protocol::JsonRpcStream;

bool same(const JsonRpcMessage& a, const JsonRpcMessage& b) {
  return a.kind == b.kind && a.id == b.id && a.method == b.method && a.params == b.params && a.result == b.result &&
         a.error == b.error;
}

void check_json(const std::optional<velmor::Bytes>& raw) {
  if (raw && !velmor::json::is_valid(velmor::as_view(*raw))) std::abort();
}

std::vector<JsonRpcMessage> run(std::string_view data, const velmor::Limits& limits, std::size_t piece) {
  JsonRpcStream stream(limits);
  std::vector<JsonRpcMessage> out;
  while (!data.empty()) {
    const std::size_t n = piece < data.size() ? piece : data.size();
    for (auto& m : stream.feed(data.substr(0, n))) out.push_back(std::move(m));
    if (stream.buffered_len() > limits.max_stream_buffer_bytes || stream.disabled_reason()) std::abort();
    data.remove_prefix(n);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  velmor::Limits limits;
  limits.max_stream_buffer_bytes = size;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto whole = run(input, limits, input.size() + 1);
  const auto pieces = run(input, limits, piece);
  if (whole.size() != pieces.size()) std::abort();
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (!same(whole[i], pieces[i])) std::abort();
    check_json(whole[i].params);
    check_json(whole[i].result);
    check_json(whole[i].error);
  }
  return 0;
}
