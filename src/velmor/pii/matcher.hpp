// The expression engine behind redaction: PCRE2 in UTF mode with Unicode
// properties, JIT-compiled where the platform allows. Compiled codes are
// immutable and shared between threads; the scratch space a match needs (one
// match-data block, a match context and a JIT stack) is kept per thread, so
// matching takes no lock.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "velmor/core/result.hpp"

struct pcre2_real_code_8;

namespace velmor::pii::detail {

using RawCode = pcre2_real_code_8;

struct CodeDeleter {
  void operator()(RawCode* code) const noexcept;
};
using Code = std::unique_ptr<RawCode, CodeDeleter>;

// Compiles `expression` with UTF and Unicode properties (PCRE2_ANCHORED when
// `anchored`, else allowing a bound on where a match may start), then
// JIT-compiles it when `jit` is set and the platform supports it. The error is
// PCRE2's own message.
Result<Code, std::string> compile(std::string_view expression, bool anchored, bool jit);

// One match attempt of `code` over text[0, length) starting the search at
// `start` (assertions still see text before `start`); with `last_start` (an
// unanchored code only) the match must start at or before it. The text must
// already be known to be valid UTF-8.
struct MatchOutcome {
  int rc = 0;  // > 0 matched, 0 no match, < 0 a PCRE2 error code
  std::size_t start = 0;
  std::size_t end = 0;

  bool matched() const noexcept { return rc > 0; }
  bool failed() const noexcept { return rc < 0; }
};
inline constexpr std::size_t kAnyStart = static_cast<std::size_t>(-1);
MatchOutcome match(const RawCode* code, std::string_view text, std::size_t start,
                   std::size_t last_start = kAnyStart) noexcept;

std::string error_text(int rc);

}  // namespace velmor::pii::detail
