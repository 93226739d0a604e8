// The personal-data step of the envelope encoder: what `pii_mode` does to a
// converted envelope before it is serialized. It runs without the
// interpreter lock on an envelope the call owns.
//
// This is the envelope path's one seam to the redaction subsystem
// (src/velmor/pii): "mask" obtains the engine for the disabled categories
// from the process-wide cache and masks the envelope in place; only obtaining
// the engine can fail, and its error text is reported to the caller.
#pragma once

#include <string>
#include <vector>

#include "velmor/codec/pii_mode.hpp"
#include "velmor/codec/schema.hpp"
#include "velmor/core/result.hpp"

namespace velmor::codec {

Status<std::string> redact_envelope(v1::Envelope& envelope, PiiMode mode, const std::vector<std::string>& disabled);

}  // namespace velmor::codec
