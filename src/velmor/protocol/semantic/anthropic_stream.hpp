// Folds a streamed Anthropic message (server-sent events) back into the JSON
// text of one message, in the shape the non-streamed API returns, which the
// ordinary response mapping then reads.
#pragma once

#include <string>
#include <vector>

#include "velmor/protocol/sse.hpp"

namespace velmor::protocol::semantic {

// {"content":[..],"id":..,"model":..,"stop_reason":..,"usage":{..}}. Each
// content block stays at its index, in index order, as it started plus what
// its deltas carried: text (and citations) of a text block, thinking and
// signature of a thinking block, input JSON of a tool_use or server_tool_use
// block; any other block is kept as it started. A text or thinking delta for
// an index that never started a block opens one. Events that are not JSON
// change nothing.
std::string reassemble_anthropic(const std::vector<SseEvent>& events);

}  // namespace velmor::protocol::semantic
