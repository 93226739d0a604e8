// Fills an LlmSemantics frame from an Anthropic Messages exchange. Each body
// is read in full (strict_reader.hpp) before anything is written; an
// unreadable body is skipped alone and the rest still fills.
#pragma once

#include <string_view>

#include "velmor/core/json_value.hpp"
#include "velmor/protocol/semantic/llm_semantics.hpp"

namespace velmor::protocol::semantic {

// Response first (received or reassembled from a stream), then request.
void fill_anthropic(LlmSemantics& record, std::string_view request, std::string_view response);

// The request's system prompt (nullptr when absent) and messages as system
// instructions and input messages. Texts are moved out of the values.
void fill_anthropic_input(LlmSemantics& record, json::Value* system, json::Array& messages);

}  // namespace velmor::protocol::semantic
