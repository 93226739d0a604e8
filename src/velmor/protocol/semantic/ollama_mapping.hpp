// Fills an LlmSemantics frame from an exchange with Ollama's native API:
// /api/chat (messages in, one message out) and /api/generate (a prompt in,
// a response text out). The response is the body received, or the one
// ollama_stream.hpp folded from a stream; the two are not told apart.
//
// Both read the response, then the request, each with the strict reader (a
// listed member of another type spoils that body alone). Request: "model",
// "stream" (absent means true: the API streams unless told not to),
// "options" (temperature, top_p, top_k, num_predict as max_tokens, seed,
// stop, frequency_penalty, presence_penalty). Response: "model",
// "done_reason" (as sent in finish_reasons), "prompt_eval_count" and
// "eval_count" as input and output tokens; no response id exists. Thinking
// becomes a reasoning part; tool-call arguments are JSON objects, copied.
#pragma once

#include <string_view>

#include "velmor/protocol/semantic/llm_semantics.hpp"

namespace velmor::protocol::semantic {

// /api/chat: "messages" in (system messages as system instructions, images
// as blob parts, tool messages as tool_call_response parts), "message" out.
void fill_ollama_chat(LlmSemantics& record, std::string_view request, std::string_view response);
// /api/generate: "system", "prompt" and "images" in (one user message), the
// "thinking" and "response" texts out.
void fill_ollama_generate(LlmSemantics& record, std::string_view request, std::string_view response);

}  // namespace velmor::protocol::semantic
