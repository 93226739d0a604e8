// AWS Bedrock Runtime InvokeModel and InvokeModelWithResponseStream
// (/model/{id}/invoke, /model/{id}/invoke-with-response-stream). Bodies are
// the model family's own; Anthropic Messages bodies (anthropic_version
// "bedrock-2023-05-31", the model named by the path) are read by the
// Anthropic mapping, every other family gives the frame alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velmor/core/limits.hpp"
#include "velmor/protocol/semantic/llm_semantics.hpp"

namespace velmor::protocol::semantic {

// fill_anthropic when the request names an "anthropic_version" or the
// response is shaped as an Anthropic message (its "usage" has "input_tokens").
void fill_bedrock_invoke(LlmSemantics& record, std::string_view request, std::string_view response);

// The stream's "chunk" events each carry {"bytes": base64 of one event JSON}.
// Anthropic events are folded as an Anthropic stream is; other families'
// chunks give their decoded texts joined with "\n". nullopt when the body
// does not start with a whole, valid event-stream message. No message may
// exceed limits.max_stream_buffer_bytes.
std::optional<std::string> reassemble_bedrock_invoke(std::string_view body, const Limits& limits);

}  // namespace velmor::protocol::semantic
