// Fills an LlmSemantics frame from an OpenAI chat-completions or embeddings
// exchange. Each body is read in full (strict_reader.hpp) before anything is
// written; an unreadable body is skipped alone and the rest still fills.
#pragma once

#include <string_view>

#include "velmor/protocol/semantic/llm_semantics.hpp"

namespace velmor::protocol::semantic {

// Response first (received or synthesised from a stream), then request.
void fill_openai_chat(LlmSemantics& record, std::string_view request, std::string_view response);
// Only the response: model and prompt token count.
void fill_openai_embeddings(LlmSemantics& record, std::string_view response);

}  // namespace velmor::protocol::semantic
