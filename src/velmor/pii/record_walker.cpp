/*
 * Runs each text or byte value through the engine's mask_text, replacing it only when a masked
 * copy comes back, and latches any engine error.
 */
#include "velmor/pii/record_walker.hpp"

#include <simdjson.h>

#include <utility>

namespace velmor::pii {

bool RecordWalker::text(std::string& value) {
  if (failed_ || value.empty()) return false;
  auto result = engine_.mask_text(value);
  // An engine error, unlike an empty result, sets the sticky flag that mask_fail_closed reports.
  if (!result) {
    failed_ = true;
    return false;
  }
  if (!*result) return false;
  value = std::move(**result);
  return true;
}

bool RecordWalker::texts(std::vector<std::string>& values) {
  bool changed = false;
  for (std::string& value : values) changed |= text(value);
  return changed;
}

bool RecordWalker::bytes(Bytes& value) {
  if (failed_ || value.empty()) return false;
  const std::string_view view = as_view(value);
  // Bytes that are not valid UTF-8 stay as they are and count as unchanged, not failed.
  if (!simdjson::validate_utf8(view.data(), view.size())) return false;
  auto result = engine_.mask_text(view);
  if (!result) {
    failed_ = true;
    return false;
  }
  if (!*result) return false;
  value = to_bytes(**result);
  return true;
}

void mask_unguarded(const PiiEngine& engine, std::string& value) {
  // A fresh walker per value, so one failure replaces only that value with kFilterError.
  RecordWalker walker(engine);
  walker.text(value);
  if (walker.failed()) value = std::string(kFilterError);
}

void mask_unguarded(const PiiEngine& engine, std::vector<std::string>& values) {
  for (std::string& value : values) mask_unguarded(engine, value);
}

}  // namespace velmor::pii
