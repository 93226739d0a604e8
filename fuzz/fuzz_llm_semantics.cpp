// Semantic extraction over arbitrary bytes. The first byte picks host and
// path; the rest splits at the first NUL into request and response bodies.
// Every JSON text in the record must read back, and the JSON layer must
// write what it reads so that it reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/core/json_reader.hpp"
#include "velmor/core/json_writer.hpp"
#include "velmor/protocol/semantic/dispatch.hpp"

namespace {

void check_json(const std::optional<std::string>& text) {
  if (text && !velmor::json::is_valid(*text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kHosts[] = {"api.openai.com", "api.anthropic.com", "llm.local"};
  static constexpr std::string_view kPaths[] = {"/v1/chat/completions", "/v1/messages", "/v1/embeddings", "/x",
                                                "/v1/responses"};
  const std::string_view host = kHosts[data[0] % 3];
  const std::string_view path = kPaths[(data[0] / 3) % std::size(kPaths)];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto split = rest.find('\0');
  const std::string_view request = split == std::string_view::npos ? std::string_view() : rest.substr(0, split);
  const std::string_view response = split == std::string_view::npos ? rest : rest.substr(split + 1);

  velmor::Limits limits;
  limits.max_decoded_bytes = 1 << 20;
  if (auto record = velmor::protocol::parse_llm(host, path, request, response, limits)) {
    check_json(record->output_messages);
    check_json(record->input_messages);
    check_json(record->system_instructions);
  }

  if (auto value = velmor::json::read(response)) {
    auto written = velmor::json::to_string(*value);
    if (!written) std::abort();
    auto again = velmor::json::read(*written);
    if (!again || velmor::json::to_string(*again) != written) std::abort();
  }
  return 0;
}
