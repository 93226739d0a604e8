// Masking of whole records before they leave the process: the envelope walk
// (velmor.v1, used by the envelope encoder) and the OTLP walk (used by the
// OTLP export after mapping, before caps and stripping).
//
// Every eligible text goes through one engine's mask_text and is replaced
// only when something was found. A span whose text changed is marked (the
// envelope span's capture_integrity.redacted; an OTLP span's
// "velmor.redacted" = true attribute). Masking fails closed: a span or state
// snapshot whose masking fails is replaced by a skeleton that carries no
// captured content, and the walk goes on; a header, resource or scope text
// whose masking fails is replaced by "[PII_FILTER_ERROR]".
#pragma once

#include <string_view>

#include "velmor/codec/otlp/otlp_schema.hpp"
#include "velmor/codec/schema.hpp"
#include "velmor/pii/engine.hpp"

namespace velmor::pii {

inline constexpr std::string_view kFilterError = "[PII_FILTER_ERROR]";
inline constexpr std::string_view kRedactedKey = "velmor.redacted";

void mask_envelope(const PiiEngine& engine, v1::Envelope& envelope);
void mask_otlp(const PiiEngine& engine, otlp::ExportTraceServiceRequest& request);

// One value at any depth: strings, and bytes that are valid UTF-8 (they stay
// bytes); arrays element by element, key-value lists by present value; keys,
// bools and numbers untouched. Returns whether anything changed; a failure is
// reported through `failed` (the value may then be partly masked).
bool mask_any(const PiiEngine& engine, v1::AnyValue& value, bool& failed);
bool mask_otlp_any(const PiiEngine& engine, otlp::AnyValue& value, bool& failed);

}  // namespace velmor::pii
