#define PCRE2_CODE_UNIT_WIDTH 8
#include "velmor/pii/matcher.hpp"

#include <pcre2.h>

#include <algorithm>
#include <cstdint>

namespace velmor::pii::detail {
namespace {

// Every scan is linear in the text, so the work one call may do is bounded in
// proportion to what is left of the text; the floor is PCRE2's own default.
constexpr std::uint32_t kMatchLimitFloor = 10'000'000;
constexpr std::uint32_t kMatchLimitPerByte = 64;
// Backtracking memory of the interpreter, per thread (KiB).
constexpr std::uint32_t kHeapLimitKib = 64 * 1024;
constexpr PCRE2_SIZE kJitStackStart = 32 * 1024;
constexpr PCRE2_SIZE kJitStackMax = 1024 * 1024;

// The per-thread scratch space; released when the thread ends.
struct Scratch {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  bool ready = false;

  Scratch() {
    data = pcre2_match_data_create(1, nullptr);
    context = pcre2_match_context_create(nullptr);
    // A JIT stack is optional: without one PCRE2 uses a small machine stack.
    jit_stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
    if (context) {
      if (jit_stack) pcre2_jit_stack_assign(context, nullptr, jit_stack);
      pcre2_set_heap_limit(context, kHeapLimitKib);
    }
    ready = data && context;
  }
  ~Scratch() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(jit_stack);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

Scratch& scratch() {
  thread_local Scratch instance;
  return instance;
}

}  // namespace

void CodeDeleter::operator()(RawCode* code) const noexcept { pcre2_code_free(code); }

Result<Code, std::string> compile(std::string_view expression, bool anchored, bool jit) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  const std::uint32_t options = PCRE2_UTF | PCRE2_UCP | (anchored ? PCRE2_ANCHORED : PCRE2_USE_OFFSET_LIMIT);
  Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(), options, &error, &offset,
                          nullptr));
  if (!code) return unexpected(error_text(error));
  // A JIT failure (unsupported platform, no executable memory) leaves the
  // interpreter in charge; results are the same.
  if (jit) pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);
  return code;
}

MatchOutcome match(const RawCode* code, std::string_view text, std::size_t start, std::size_t last_start) noexcept {
  Scratch& s = scratch();
  if (!s.ready) return {PCRE2_ERROR_NOMEMORY};
  const std::size_t left = text.size() - std::min(start, text.size());
  const std::uint64_t budget = std::max<std::uint64_t>(kMatchLimitFloor, std::uint64_t{kMatchLimitPerByte} * left);
  pcre2_set_match_limit(s.context, static_cast<std::uint32_t>(std::min<std::uint64_t>(budget, UINT32_MAX)));
  pcre2_set_offset_limit(s.context, last_start == kAnyStart ? PCRE2_UNSET : last_start);
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, PCRE2_NO_UTF_CHECK,
                             s.data, s.context);
  if (rc == PCRE2_ERROR_NOMATCH) return {0};
  if (rc < 0) return {rc};
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(s.data);
  return {rc > 0 ? rc : 1, ovector[0], ovector[1]};
}

std::string error_text(int rc) {
  PCRE2_UCHAR buffer[256];
  const int length = pcre2_get_error_message(rc, buffer, sizeof buffer);
  if (length < 0) return "PCRE2 error " + std::to_string(rc);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

}  // namespace velmor::pii::detail
