// Folds a streamed OpenAI chat completion (chunk events) back into the JSON
// text of one chat-completion response with a single choice, which the
// ordinary response mapping then reads.
#pragma once

#include <string>
#include <vector>

#include "velmor/protocol/sse.hpp"

namespace velmor::protocol::semantic {

// {"choices":[{"finish_reason":..,"message":{"content":..,"role":"assistant"
// [,"tool_calls":[..]]}}],"id":..,"model":..[,"usage":..]}. Only the first
// choice of each chunk counts; the first id and model win, the last finish
// reason and usage win. Events that are not JSON change nothing.
std::string reassemble_openai(const std::vector<SseEvent>& events);

}  // namespace velmor::protocol::semantic
