#include "velmor/codec/otlp/otlp_export.hpp"

#include <utility>

#include "velmor/codec/otlp/otlp_caps.hpp"
#include "velmor/codec/otlp/otlp_map.hpp"
#include "velmor/codec/otlp/otlp_redaction.hpp"
#include "velmor/codec/pii_mode.hpp"

namespace velmor::otlp {

Result<ExportTraceServiceRequest, std::string> otlp_request(v1::Envelope&& envelope, std::string_view pii_mode,
                                                            const std::vector<std::string>& pii_disabled,
                                                            const Limits& limits) {
  ExportTraceServiceRequest request = envelope_to_traces(std::move(envelope), kPythonSdk);
  // Masking sees whole values: a cap applied first could cut a finding in
  // half and let its head through unmasked.
  auto mode = codec::parse_pii_mode(pii_mode);
  if (!mode) return unexpected(std::move(mode.error()));
  auto masked = redact_request(request, *mode, pii_disabled);
  if (!masked) return unexpected(std::move(masked.error()));
  cap_attribute_values(request, limits);
  strip_bytes_values(request);
  return request;
}

}  // namespace velmor::otlp
