#include "velmor/codec/envelope_redaction.hpp"

#include "velmor/pii/walk.hpp"

namespace velmor::codec {

Status<std::string> redact_envelope(v1::Envelope& envelope, PiiMode mode, const std::vector<std::string>& disabled) {
  if (mode == PiiMode::Off) return Ok{};
  auto engine = pii::engine_for(disabled);
  if (!engine) return unexpected(engine.error().message());
  pii::mask_envelope(**engine, envelope);
  return Ok{};
}

}  // namespace velmor::codec
