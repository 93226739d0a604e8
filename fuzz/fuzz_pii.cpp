// mask_text over arbitrary text. The first byte picks categories to leave
// out (one bit each); the rest is the text. The rewritten scans must find
// exactly what every row's plain expression finds, and a masked text stays
// UTF-8. Non-UTF-8 input must be refused, never masked.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/core/utf8.hpp"
#include "velmor/pii/engine.hpp"

namespace {

using velmor::pii::PiiEngine;

constexpr std::array<std::string_view, 8> kCategories = {"email",      "phone_number",    "credit_card", "us_ssn",
                                                         "ip_address", "us_bank_routing", "iban",        "secret"};

struct Pair {
  std::shared_ptr<const PiiEngine> scans;
  std::shared_ptr<const PiiEngine> plain;
};

const Pair& engines(std::uint8_t mask) {
  static std::array<Pair, 256> cache;
  Pair& pair = cache[mask];
  if (!pair.scans) {
    std::vector<std::string> disabled;
    for (std::size_t i = 0; i < kCategories.size(); ++i) {
      if ((mask >> i) & 1) disabled.emplace_back(kCategories[i]);
    }
    auto scans = PiiEngine::create(disabled);
    auto plain = PiiEngine::create(disabled, {.jit = true, .plain_search = true});
    if (!scans || !plain) std::abort();
    pair = {*scans, *plain};
  }
  return pair;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Most inputs keep every category: that is how the encoders run.
  const std::uint8_t mask = (data[0] & 0x80) != 0 ? static_cast<std::uint8_t>(data[0] << 1) : 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const Pair& pair = engines(mask);

  const auto masked = pair.scans->mask_text(text);
  const auto reference = pair.plain->mask_text(text);
  if (masked.has_value() != reference.has_value()) std::abort();
  if (!masked) {
    if (velmor::utf8::is_valid(text)) std::abort();
    return 0;
  }
  if (*masked != *reference) std::abort();
  if (*masked && (!velmor::utf8::is_valid(**masked) || **masked == text)) std::abort();
  return 0;
}
