// Folds a streamed OpenAI Responses API response (response.* events) back
// into the JSON text of the response object, which the ordinary Responses
// mapping then reads.
#pragma once

#include <string>
#include <vector>

#include "velmor/protocol/sse.hpp"

namespace velmor::protocol::semantic {

// The response of the last response.completed, response.incomplete or
// response.failed event; without one, that of the last response.created,
// response.queued or response.in_progress event (or an empty object). When
// that response carries no "output", the output is rebuilt from the output
// item events: each item as its response.output_item.done gave it, otherwise
// as response.output_item.added started it plus the text, refusal,
// function-argument and reasoning-summary deltas of its index, items and
// their parts in ascending index order. An event's type is its data's "type",
// else the event name. Events that are not JSON change nothing.
std::string reassemble_openai_responses(const std::vector<SseEvent>& events);

}  // namespace velmor::protocol::semantic
