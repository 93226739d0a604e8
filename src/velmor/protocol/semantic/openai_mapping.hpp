// Fills an LlmSemantics frame from an OpenAI chat-completions or embeddings
// exchange. Each body is read in full (strict_reader.hpp) before anything is
// written; an unreadable body is skipped alone and the rest still fills.
#pragma once

#include <optional>
#include <string_view>

#include "velmor/core/json_value.hpp"

#include "velmor/protocol/semantic/llm_semantics.hpp"

namespace velmor::protocol::semantic {

// Response first (received or synthesised from a stream), then request.
void fill_openai_chat(LlmSemantics& record, std::string_view request, std::string_view response);
// The request's model; the response's model and prompt token count.
void fill_openai_embeddings(LlmSemantics& record, std::string_view request, std::string_view response);

// Shared with the Responses API mapping.

// Tool-call arguments arrive as JSON text; text that does not parse is kept
// as a JSON string and sets `unparsed`.
json::Value parse_arguments(std::string_view text, bool& unparsed);
// "data:<media type>;base64,<content>" as a blob part; nullopt for any other URL.
std::optional<json::Value> data_url_blob(std::string_view url);

}  // namespace velmor::protocol::semantic
