/*
 * Handles Bedrock InvokeModel exchanges: a whole response goes to the Anthropic reader when either
 * body looks Anthropic. A streamed response is rebuilt from its base64 chunk events. The decoded
 * chunks are folded as an Anthropic SSE stream when one is a message_start, and are otherwise
 * joined into one text.
 */
#include "velmor/protocol/semantic/bedrock_invoke.hpp"

#include <utility>
#include <vector>

#include "velmor/core/base64.hpp"
#include "velmor/core/json_dom.hpp"
#include "velmor/protocol/aws_event_stream.hpp"
#include "velmor/protocol/semantic/anthropic_mapping.hpp"
#include "velmor/protocol/semantic/anthropic_stream.hpp"
#include "velmor/protocol/semantic/strict_reader.hpp"
#include "velmor/protocol/sse.hpp"

namespace velmor::protocol::semantic {
namespace {

// Parses body; true when it holds outer and, if inner is given, outer is an object holding inner.
// A body that is not JSON gives false.
bool has_member(std::string_view body, std::string_view outer, std::string_view inner = {}) {
  bool found = false;
  (void)json::with_dom(body, [&](Element root) {
    auto value = json::member(root, outer);
    found = value && (inner.empty() || (value->is_object() && json::member(*value, inner)));
  });
  return found;
}

bool is_anthropic(std::string_view request, std::string_view response) {
  // Either side suffices: a request with anthropic_version, or a response whose usage has
  // input_tokens.
  return has_member(request, "anthropic_version") || has_member(response, "usage", "input_tokens");
}

// An Anthropic stream opens with a message_start event; chunks that are not
// JSON before it do not hide it.
bool holds_anthropic_message(const std::vector<std::string>& chunks) {
  for (const auto& chunk : chunks) {
    bool found = false;
    (void)json::with_dom(chunk,
                         [&](Element data) { found = loose_text(data, "type") == std::string_view("message_start"); });
    if (found) return true;
  }
  return false;
}

}  // namespace

void fill_bedrock_invoke(LlmSemantics& record, std::string_view request, std::string_view response) {
  // Other families leave the record as the caller framed it.
  if (is_anthropic(request, response)) fill_anthropic(record, request, response);
}

std::optional<std::string> reassemble_bedrock_invoke(std::string_view body, const Limits& limits) {
  auto messages = decode_aws_event_stream(body, limits.max_stream_buffer_bytes);
  if (!messages) return std::nullopt;
  std::vector<std::string> chunks;
  for (const auto& message : *messages) {
    // Only event messages of type chunk count; a chunk is dropped when its payload is not JSON,
    // lacks bytes, or fails base64 decoding.
    if (message.text_header(":message-type") != std::string_view("event") ||
        message.text_header(":event-type") != std::string_view("chunk")) {
      continue;
    }
    (void)json::with_dom(message.payload, [&](Element data) {
      if (auto encoded = loose_text(data, "bytes")) {
        if (auto decoded = base64::decode(*encoded)) chunks.push_back(std::move(*decoded));
      }
    });
  }
  if (holds_anthropic_message(chunks)) {
    // Moved in, or viewed should events hold views: `chunks` outlives them either way.
    std::vector<SseEvent> events(chunks.size());
    // Each chunk becomes the data of one event, so reassemble_anthropic sees them in stream order.
    for (std::size_t i = 0; i < chunks.size(); ++i) events[i].data = std::move(chunks[i]);
    return reassemble_anthropic(events);
  }
  std::string joined;
  for (const auto& chunk : chunks) {
    // The separator goes before every chunk but the first: chunks A and B give "A\nB", and no
    // chunks give an empty string, not nullopt.
    if (&chunk != &chunks.front()) joined.push_back('\n');
    joined.append(chunk);
  }
  return joined;
}

}  // namespace velmor::protocol::semantic
