/*
 * Makes one interned Python string per listed name, kept alongside its C text, and exposes both
 * arrays so get() and text() index them by Name.
 */
#include "codec/interned.hpp"

#include <array>

namespace velmor::py::names {

namespace {

constexpr std::array<const char*, static_cast<std::size_t>(Name::count)> kTexts = {
#define VELMOR_CODEC_NAME_TEXT(n) #n,
    VELMOR_CODEC_NAMES(VELMOR_CODEC_NAME_TEXT)
#undef VELMOR_CODEC_NAME_TEXT
};

std::array<PyObject*, static_cast<std::size_t>(Name::count)> g_strings{};

}  // namespace

bool init() {
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    // Strings made by an earlier call are kept, so a call after a failed one creates only those
    // still missing.
    if (g_strings[i]) continue;
    g_strings[i] = PyUnicode_InternFromString(kTexts[i]);
    if (!g_strings[i]) return false;
  }
  return true;
}

PyObject* const* const detail::strings = g_strings.data();
const char* const* const detail::texts = kTexts.data();

}  // namespace velmor::py::names
