// Folds a streamed generateContent response back into the JSON text of one
// GenerateContentResponse, the shape the non-streamed method returns, which
// the ordinary response mapping then reads. Google sends the stream as
// server-sent events (`alt=sse`), one response chunk per event, or else as
// one JSON array of response chunks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/core/limits.hpp"
#include "velmor/protocol/sse.hpp"

namespace velmor::protocol::semantic {

// {"candidates":[{"content":{"parts":[..],"role":..},"finishReason":..,
// "index":..}],"modelVersion":..,"promptFeedback":..,"responseId":..,
// "usageMetadata":..}. Candidates are gathered by their "index" (their
// position in the chunk when they give none), in index order. Text parts of
// consecutive chunks join into one part while their "thought" flag stays the
// same; every other part is kept as sent. The last finishReason,
// usageMetadata, modelVersion, responseId and promptFeedback win. Chunks that
// are not JSON objects change nothing.
std::string reassemble_gemini(const std::vector<SseEvent>& events);

// The same fold over a body that is a JSON array of response chunks; nullopt
// for any other body (a whole response is one JSON object). A truncated array
// gives the chunks it holds in full.
std::optional<std::string> reassemble_gemini_array(std::string_view body, const Limits& limits);

}  // namespace velmor::protocol::semantic
