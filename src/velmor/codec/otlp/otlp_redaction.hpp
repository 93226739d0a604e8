// The personal-data step of the OTLP export: what `pii_mode` does to a mapped
// request before its values are capped and its bytes stripped. It runs
// without the interpreter lock on a request the call owns; the envelope walk
// never runs on this path.
//
// Masked: span names, trace states, status messages, attribute values of
// spans, events, links, resources and scopes, scope names and versions and
// schema URLs (tests/cpp/test_pii_walk.cpp checks this against the schema
// description). A span whose text changed gets one more "velmor.redacted" =
// true attribute; a span whose masking fails is replaced by a skeleton
// carrying only its identity, timing and that marker; a resource or scope
// text that cannot be masked becomes "[PII_FILTER_ERROR]".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "velmor/codec/otlp/otlp_schema.hpp"
#include "velmor/codec/pii_mode.hpp"
#include "velmor/core/result.hpp"
#include "velmor/pii/engine.hpp"

namespace velmor::otlp {

inline constexpr std::string_view kRedactedKey = "velmor.redacted";

// "mask" runs the walk over the request in place with the engine for the
// disabled categories; only obtaining the engine can fail, and its error
// text is reported to the caller.
velmor::Status<std::string> redact_request(ExportTraceServiceRequest& request, codec::PiiMode mode,
                                           const std::vector<std::string>& disabled);

void mask_request(const pii::PiiEngine& engine, ExportTraceServiceRequest& request);

}  // namespace velmor::otlp
