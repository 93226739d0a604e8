// Fills an LlmSemantics frame from a Google generateContent exchange (the
// Gemini API and Vertex AI share its bodies). Each body is read in full
// (strict_reader.hpp) before anything is written; an unreadable body is
// skipped alone and the rest still fills. Google's servers accept every
// member under its camelCase and its snake_case name ("inlineData",
// "inline_data"), and so does this reader; an object giving both spoils the
// body, as it would there.
#pragma once

#include <string_view>

#include "velmor/protocol/semantic/llm_semantics.hpp"

namespace velmor::protocol::semantic {

// Response first (received or folded from a stream), then request. The
// request's streaming flag is the method's: false here.
void fill_gemini(LlmSemantics& record, std::string_view request, std::string_view response);
// The same for :streamGenerateContent, whose streaming flag is true.
void fill_gemini_streaming(LlmSemantics& record, std::string_view request, std::string_view response);

}  // namespace velmor::protocol::semantic
