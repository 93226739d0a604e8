// Folds a streamed Ollama response (newline-delimited JSON objects, the last
// with "done": true, the counts and "done_reason") back into the one object
// the API returns when not streaming, which ollama_mapping.hpp then reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velmor/core/limits.hpp"

namespace velmor::protocol::semantic {

// A body is such a stream when it holds at least two lines, each one JSON
// object, separated by LF or CRLF; the last line may lack its line end. A
// single object (with or without a line end) is a plain response, and any
// other body (an empty or non-object line, a pretty-printed document) is not
// a stream: nullopt for those.
//
// The fold: "message"."content" and "thinking", and the top-level "response"
// and "thinking" of /api/generate, are joined in arrival order; every
// "message"."tool_calls" entry is kept, in order; the first "message"."role"
// counts; for "model", "created_at", "done", "done_reason", "error" and the
// counts and durations the last one given counts. Members never given stay
// absent. Its size is linear in the body's, itself bounded by the limits.
std::optional<std::string> reassemble_ollama(std::string_view body, const Limits& limits);

}  // namespace velmor::protocol::semantic
