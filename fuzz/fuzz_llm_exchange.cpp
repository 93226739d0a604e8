// parse_llm over a whole exchange of arbitrary bytes: host, path, request and
// response are the input's first four NUL-separated fields. The first byte
// holds options: bit 0 gzips the response (so the bounded decoder sees valid
// members too), bit 1 sets a small decoded-size bound.
//
// Every JSON text in the record reads back, and the decoded response stays
// within the bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/codec/otlp/otlp_split.hpp"
#include "velmor/core/json_reader.hpp"
#include "velmor/protocol/semantic/dispatch.hpp"

namespace {

void check_json(const std::optional<std::string>& text) {
  if (text && !velmor::json::is_valid(*text)) std::abort();
}

std::string_view next_field(std::string_view& rest) {
  const auto split = rest.find('\0');
  const std::string_view field = rest.substr(0, split);
  rest = split == std::string_view::npos ? std::string_view() : rest.substr(split + 1);
  return field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t options = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string_view host = next_field(rest);
  const std::string_view path = next_field(rest);
  const std::string_view request = next_field(rest);
  std::string_view response = rest;

  velmor::Bytes packed;
  if ((options & 1) != 0) {
    auto gz = velmor::otlp::gzip({reinterpret_cast<const std::uint8_t*>(response.data()), response.size()});
    if (!gz) std::abort();
    packed = std::move(*gz);
    response = velmor::as_view(packed);
  }

  velmor::Limits limits;
  limits.max_decoded_bytes = (options & 2) != 0 ? 64 : 1 << 20;
  if (auto record = velmor::protocol::parse_llm(host, path, request, response, limits)) {
    check_json(record->output_messages);
    check_json(record->input_messages);
    check_json(record->system_instructions);
    if (record->decoded_response && !record->reassembled_from_stream &&
        record->decoded_response->size() > std::max<std::size_t>(limits.max_decoded_bytes, response.size())) {
      std::abort();
    }
  }
  return 0;
}
