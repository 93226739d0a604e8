// The personal-data arguments shared by every encoder: `pii_mode` ("off" or
// "mask", compared exactly) and `pii_disabled` (category names). Both the
// envelope and the OTLP redaction steps resolve them here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/core/result.hpp"
#include "velmor/pii/engine.hpp"

namespace velmor::codec {

enum class PiiMode : std::uint8_t { Off, Mask };

// Anything but "off" and "mask" fails with the message
//   unsupported pii_mode "<mode, escaped>" (expected "mask" or "off")
// with the mode quoted by debug_quote.
Result<PiiMode, std::string> parse_pii_mode(std::string_view mode);

// The engine that masks for `mode`: none (nullptr) for Off; for Mask, the
// process-wide engine for every category not in `disabled`, which is read
// only then. The error is the text to report (an unknown category).
Result<std::shared_ptr<const pii::PiiEngine>, std::string> masking_engine(PiiMode mode,
                                                                          const std::vector<std::string>& disabled);

}  // namespace velmor::codec
