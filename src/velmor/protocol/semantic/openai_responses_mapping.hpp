// Fills an LlmSemantics frame from an OpenAI Responses API exchange
// (POST /v1/responses), into the same record and message form as chat
// completions. Each body is read in full (strict_reader.hpp) before anything
// is written; an unreadable body is skipped alone.
//
// Response: "id", "model", "output" items (one output message: message text
// and refusals, function calls, reasoning summaries, web and file search
// calls; any other item is a generic part and counts as unmapped), "usage",
// and the finish reason: "incomplete_details"."reason" when given, else
// "status". Request: "model", "instructions", "input" (a text, or a list of
// messages, function calls and their outputs, reasoning and earlier output
// items), "temperature", "top_p", "max_output_tokens", "stream".
#pragma once

#include <string_view>

#include "velmor/protocol/semantic/llm_semantics.hpp"

namespace velmor::protocol::semantic {

// Response first (received, or reassembled from a stream), then request.
void fill_openai_responses(LlmSemantics& record, std::string_view request, std::string_view response);

}  // namespace velmor::protocol::semantic
