#include "velmor/codec/otlp/otlp_redaction.hpp"

#include "velmor/pii/walk.hpp"

namespace velmor::otlp {

velmor::Status<std::string> redact_request(ExportTraceServiceRequest& request, codec::PiiMode mode,
                                           const std::vector<std::string>& disabled) {
  if (mode == codec::PiiMode::Off) return Ok{};
  auto engine = pii::engine_for(disabled);
  if (!engine) return unexpected(engine.error().message());
  pii::mask_otlp(**engine, request);
  return Ok{};
}

}  // namespace velmor::otlp
