// The OTLP export pipeline behind encode_otlp_traces and
// encode_otlp_requests, run without the interpreter lock:
//
//   map (envelope_to_traces) -> mask (redact_request) -> cap -> strip
//
// then either one protobuf body (serialize_request) or the splitter
// (encode_requests), both in otlp_split.hpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "velmor/codec/otlp/otlp_schema.hpp"
#include "velmor/codec/schema.hpp"
#include "velmor/core/limits.hpp"
#include "velmor/core/result.hpp"

namespace velmor::otlp {

// Builds the request to send: maps the envelope (consumed) for the Python
// kit, applies `pii_mode` ("off" or "mask", compared exactly; `pii_disabled`
// is read only for "mask"), caps attribute values and strips bytes values.
// The error is the text of the ValueError to raise.
Result<ExportTraceServiceRequest, std::string> otlp_request(v1::Envelope&& envelope, std::string_view pii_mode,
                                                            const std::vector<std::string>& pii_disabled,
                                                            const Limits& limits);

}  // namespace velmor::otlp
