// The personal-data step of the envelope encoder: what `pii_mode` does to a
// converted envelope before it is serialized. It runs without the
// interpreter lock on an envelope the call owns.
//
// The walk names every text and bytes field of velmor.v1 that carries
// captured content; tests/cpp/test_pii_walk.cpp checks it against the schema
// description, so a field added later is either masked here or exempted
// there on purpose. A span whose text changed gets
// capture_integrity.redacted. A span or state snapshot whose masking fails is
// replaced by a skeleton without captured content; a header text that cannot
// be masked becomes "[PII_FILTER_ERROR]".
#pragma once

#include <string>
#include <vector>

#include "velmor/codec/pii_mode.hpp"
#include "velmor/codec/schema.hpp"
#include "velmor/core/result.hpp"
#include "velmor/pii/engine.hpp"

namespace velmor::codec {

// "mask" masks the envelope in place with the engine for the disabled
// categories; only obtaining the engine can fail, and its error text is
// reported to the caller.
Status<std::string> redact_envelope(v1::Envelope& envelope, PiiMode mode, const std::vector<std::string>& disabled);

void mask_envelope(const pii::PiiEngine& engine, v1::Envelope& envelope);

}  // namespace velmor::codec
