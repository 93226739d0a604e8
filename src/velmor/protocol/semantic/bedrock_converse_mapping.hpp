// Fills an LlmSemantics frame from an AWS Bedrock Runtime Converse exchange
// (/model/{id}/converse; the model is named by the path, not the body). Each
// body is read in full (strict_reader.hpp) before anything is written; an
// unreadable body is skipped alone and the rest still fills.
//
// Content blocks are unions: the one member a block holds names its kind
// ("text", "image", "toolUse", ...).
#pragma once

#include <string_view>

#include "velmor/protocol/semantic/llm_semantics.hpp"

namespace velmor::protocol::semantic {

// Response first (received, or folded from a ConverseStream), then request.
void fill_bedrock_converse(LlmSemantics& record, std::string_view request, std::string_view response);

}  // namespace velmor::protocol::semantic
