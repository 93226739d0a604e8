// Fills an LlmSemantics frame from an Anthropic Messages exchange. Each body
// is read in full (strict_reader.hpp) before anything is written; an
// unreadable body is skipped alone and the rest still fills.
#pragma once

#include <simdjson.h>

#include <optional>
#include <string_view>

#include "velmor/protocol/semantic/llm_semantics.hpp"

namespace velmor::protocol::semantic {

// Response first (received or reassembled from a stream), then request.
void fill_anthropic(LlmSemantics& record, std::string_view request, std::string_view response);

// The request's system prompt (absent or its value) and messages (possibly
// none) as system instructions and input messages. The elements belong to a
// document being read (json::with_dom).
void fill_anthropic_input(LlmSemantics& record, std::optional<simdjson::dom::element> system,
                          std::optional<simdjson::dom::array> messages);

}  // namespace velmor::protocol::semantic
