#include "velmor/codec/envelope_redaction.hpp"

namespace velmor::codec {

Status<std::string> redact_envelope(v1::Envelope&, PiiMode mode, const std::vector<std::string>&) {
  if (mode == PiiMode::Off) return Ok{};
  // Masking fails closed: without an engine nothing leaves unmasked.
  return unexpected(std::string("pii_mode \"mask\" is not available: this build has no redaction engine"));
}

}  // namespace velmor::codec
