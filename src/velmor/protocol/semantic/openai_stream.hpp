// Folds a streamed OpenAI chat completion (chunk events) back into the JSON
// text of one chat-completion response, which the ordinary response mapping
// then reads.
#pragma once

#include <string>
#include <vector>

#include "velmor/protocol/sse.hpp"

namespace velmor::protocol::semantic {

// {"choices":[{"finish_reason":..,"message":{"content":..[,"refusal":..],
// "role":"assistant"[,"tool_calls":[..]]}},..],"id":..,"model":..[,"usage":..]}.
// Every choice of every chunk counts, gathered by its "index" (0 when it has
// no integer one) into one choice per index, in ascending order; a stream
// without choices still gives one empty choice. The first id and model win,
// the last finish reason (per choice) and usage win. Events that are not JSON
// change nothing.
std::string reassemble_openai(const std::vector<SseEvent>& events);

}  // namespace velmor::protocol::semantic
