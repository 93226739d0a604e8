#include "velmor/codec/otlp/otlp_redaction.hpp"

namespace velmor::otlp {

velmor::Status<std::string> redact_request(ExportTraceServiceRequest&, codec::PiiMode mode,
                                           const std::vector<std::string>&) {
  if (mode == codec::PiiMode::Off) return Ok{};
  // Masking fails closed: without an engine nothing leaves unmasked.
  return unexpected(std::string("pii_mode \"mask\" is not available: this build has no redaction engine"));
}

}  // namespace velmor::otlp
