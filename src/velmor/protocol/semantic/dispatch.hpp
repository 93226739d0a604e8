// The semantic extraction entry: one captured exchange (host, path, request
// body, response body) to one LlmSemantics record.
#pragma once

#include <optional>
#include <string_view>

#include "velmor/core/limits.hpp"
#include "velmor/protocol/semantic/llm_semantics.hpp"

namespace velmor::protocol {

// Decodes a gzip or zlib response within limits.max_decoded_bytes, routes an
// event-stream response through reassembly, picks the provider (host first,
// then the body's shape) and the operation (path), and fills the record.
// nullopt for a plain response on an unknown endpoint or of an unknown
// provider; a stream always gives a record. Never fails otherwise: content it
// cannot read leaves fields absent. The request body is never decompressed.
//
// A record whose decoded_response is the response as received shares
// `response` (no copy); with a plain view it keeps a copy.
std::optional<LlmSemantics> parse_llm(std::string_view host, std::string_view path, std::string_view request,
                                      const SharedBytes& response, const Limits& limits);
std::optional<LlmSemantics> parse_llm(std::string_view host, std::string_view path, std::string_view request,
                                      std::string_view response, const Limits& limits);

}  // namespace velmor::protocol
