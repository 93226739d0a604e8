// The personal-data step of the OTLP export: what `pii_mode` does to a mapped
// request before its values are capped and its bytes stripped. It runs
// without the interpreter lock on a request the call owns.
//
// This is the OTLP path's one seam to the redaction subsystem
// (src/velmor/pii): "mask" obtains the engine for the disabled categories
// from the process-wide cache and runs the OTLP walk over the request in
// place (the envelope walk never runs on this path); only obtaining the
// engine can fail, and its error text is reported to the caller.
#pragma once

#include <string>
#include <vector>

#include "velmor/codec/otlp/otlp_schema.hpp"
#include "velmor/codec/pii_mode.hpp"
#include "velmor/core/result.hpp"

namespace velmor::otlp {

velmor::Status<std::string> redact_request(ExportTraceServiceRequest& request, codec::PiiMode mode,
                                           const std::vector<std::string>& disabled);

}  // namespace velmor::otlp
