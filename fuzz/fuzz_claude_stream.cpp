// Agent CLI stream-json lines over arbitrary bytes: never crashes, and every
// raw JSON field of an event reads back as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velmor/core/json_reader.hpp"
#include "velmor/protocol/claude_stream_json.hpp"

namespace {

bool valid(std::string_view text) { return velmor::json::is_valid(text); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  for (const bool outbound : {false, true}) {
    const auto event = velmor::protocol::parse_stream_line(line, outbound);
    if (!event) continue;
    if (outbound && event->kind != velmor::protocol::ClaudeEventKind::user_prompt) std::abort();
    if (event->content_json && !valid(velmor::as_view(*event->content_json))) std::abort();
    for (const auto& use : event->tool_uses) {
      if (!use.input_json.empty() && !valid(velmor::as_view(use.input_json))) std::abort();
    }
  }
  return 0;
}
