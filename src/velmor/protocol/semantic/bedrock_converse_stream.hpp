// Folds a Bedrock ConverseStream response (AWS event-stream framing, see
// aws_event_stream.hpp) back into the JSON text of the Converse response it
// streams, which the ordinary Converse mapping then reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velmor/core/limits.hpp"

namespace velmor::protocol::semantic {

// {"output":{"message":{"content":[..],"role":..}},"stopReason":..,"usage":{..}}
// ("role", "stopReason" and "usage" only when the stream carried them).
// Content blocks come in contentBlockIndex order: text deltas joined, tool
// input fragments joined and parsed (kept as text when they do not parse, an
// empty object when there were none), reasoning text and signature joined.
// Exception and error messages, and events that are not JSON, are passed
// over; a message that breaks the framing ends the stream there. nullopt
// when the body does not start with a whole, valid message. No message may
// exceed limits.max_stream_buffer_bytes.
std::optional<std::string> reassemble_bedrock_converse(std::string_view body, const Limits& limits);

}  // namespace velmor::protocol::semantic
