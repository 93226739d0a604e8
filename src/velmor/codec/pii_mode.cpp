/*
 * Resolves the personal-data arguments: exact text matching turns a mode string into a PiiMode,
 * and a mode plus disabled category names becomes either no engine or the shared masking engine.
 * Failures come back as message strings, not exceptions.
 */
#include "velmor/codec/pii_mode.hpp"

#include "velmor/core/debug_quote.hpp"

namespace velmor::codec {

Result<PiiMode, std::string> parse_pii_mode(std::string_view mode) {
  if (mode == "off") return PiiMode::Off;
  if (mode == "mask") return PiiMode::Mask;
  return unexpected("unsupported pii_mode " + debug_quote(mode) + " (expected \"mask\" or \"off\")");
}

Result<std::shared_ptr<const pii::PiiEngine>, std::string> masking_engine(PiiMode mode,
                                                                          const std::vector<std::string>& disabled) {
  // An empty pointer means no masking, and `disabled` is never checked on this path.
  if (mode == PiiMode::Off) return std::shared_ptr<const pii::PiiEngine>{};
  auto engine = pii::engine_for(disabled);
  if (!engine) return unexpected(engine.error().message());
  return std::move(*engine);
}

}  // namespace velmor::codec
