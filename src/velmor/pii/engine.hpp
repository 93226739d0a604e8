// The redaction engine: the compiled rows of the pattern table minus the
// disabled categories, masking of one text, and the process-wide cache of
// engines keyed by the disabled categories.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/core/result.hpp"
#include "velmor/pii/matcher.hpp"
#include "velmor/pii/patterns.hpp"

namespace velmor::pii {

struct PiiError {
  enum class Kind : std::uint8_t { unknown_category, invalid_pattern };
  Kind kind = Kind::unknown_category;
  std::string name;    // the unknown name, or the category of the refused row
  std::string detail;  // the expression engine's error text (invalid_pattern)

  std::string message() const;
};

// Masking one text could not be completed (a matcher failure or a text that is
// not UTF-8). Callers fail closed: the text must not leave unmasked.
struct MaskError {
  std::string message;
};

struct Finding {
  std::size_t start = 0;
  std::size_t end = 0;
  std::uint8_t row = 0;  // index into kPatternTable
};

struct EngineOptions {
  bool jit = true;
  // Search every row with its plain expression instead of the rewritten scans
  // (scan.hpp). Only the tests use it, as the reference the scans must equal.
  bool plain_search = false;
};

class PiiEngine {
 public:
  // "No finding" is nullopt: the caller keeps the original text.
  using MaskResult = Result<std::optional<std::string>, MaskError>;

  // The engine for every category not named in `disabled`.
  static Result<std::shared_ptr<const PiiEngine>, PiiError> create(std::span<const std::string> disabled,
                                                                   EngineOptions options = {});

  MaskResult mask_text(std::string_view text) const;

  // The findings that mask_text replaces, sorted by start ascending, then end
  // descending, ties in table order (overlaps not yet resolved).
  Status<MaskError> find(std::string_view text, std::vector<Finding>& out) const;

  // Table indices of the compiled rows, in order.
  std::vector<std::uint8_t> rows() const;

  struct Compiled;
  ~PiiEngine();
  PiiEngine(const PiiEngine&) = delete;
  PiiEngine& operator=(const PiiEngine&) = delete;

 private:
  PiiEngine();
  Status<MaskError> scan_row(const Compiled& row, std::string_view text, std::vector<Finding>& out) const;

  std::vector<Compiled> rows_;
  detail::Code word_;  // "\w", anchored: the word test of the rewritten scans
  bool plain_search_ = false;
};

// The masked text for `findings` as find() returns them: a finding inside an
// earlier replacement is dropped, one overlapping its end is masked right
// after it.
std::string assemble(std::string_view text, std::span<const Finding> findings);

// The shared engine for `disabled` (sorted, duplicates dropped, as the key);
// built on first request under the cache lock and kept for the process.
Result<std::shared_ptr<const PiiEngine>, PiiError> engine_for(std::span<const std::string> disabled);

}  // namespace velmor::pii
