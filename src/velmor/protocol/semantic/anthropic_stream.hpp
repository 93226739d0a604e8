// Folds a streamed Anthropic message (server-sent events) back into the JSON
// text of one message, in the shape the non-streamed API returns, which the
// ordinary response mapping then reads.
#pragma once

#include <string>
#include <vector>

#include "velmor/protocol/sse.hpp"

namespace velmor::protocol::semantic {

// {"content":[..],"id":..,"model":..,"stop_reason":..,"usage":{..}}. All text
// deltas join into one text block and all thinking deltas into one thinking
// block (thinking first); tool-use, server-tool-use and web-search-result
// blocks follow in index order. Events that are not JSON change nothing.
std::string reassemble_anthropic(const std::vector<SseEvent>& events);

}  // namespace velmor::protocol::semantic
