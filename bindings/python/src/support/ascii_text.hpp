// str objects from byte ranges that are mostly ASCII (header names and
// values, attribute keys, decoded schema strings): ASCII is copied straight
// into a one-byte str, anything else goes through the UTF-8 decoder; and a
// small table that hands out the str last built for a short name again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "support/convert.hpp"
#include "support/python.hpp"

namespace velmor::py {

inline bool is_ascii(std::string_view bytes) noexcept {
  std::size_t i = 0;
  std::uint64_t high = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    high |= word;
  }
  for (; i < bytes.size(); ++i) high |= static_cast<unsigned char>(bytes[i]);
  return (high & 0x8080808080808080u) == 0;
}

// `ascii` must hold ASCII only.
inline PyObject* ascii_text(std::string_view ascii) {
  PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(ascii.size()), 127);
  if (text && !ascii.empty()) std::memcpy(PyUnicode_1BYTE_DATA(text), ascii.data(), ascii.size());
  return text;
}

// ASCII copied straight in, anything else decoded as UTF-8 with invalid
// sequences replaced (as to_py does).
inline PyObject* mostly_ascii_text(std::string_view bytes) {
  return is_ascii(bytes) ? ascii_text(bytes) : to_py(bytes);
}

// Names repeat from record to record ("Host", "Content-Type", attribute
// keys): the last str built in each slot of a small table is kept and handed
// out again instead of building the same str anew. A str is immutable, so
// sharing it cannot be observed through its value. Never give it values that
// may be credentials. The owner's interpreter lock guards the table; the
// owner decides its lifetime (clear() drops the kept strings).
class AsciiNameCache {
 public:
  // `name` must hold ASCII only.
  PyObject* get(std::string_view name) {
    if (name.size() > kMaxLength) return ascii_text(name);
    PyObject*& slot = slots_[slot_of(name)];
    if (slot && static_cast<std::size_t>(PyUnicode_GET_LENGTH(slot)) == name.size() &&
        std::memcmp(PyUnicode_1BYTE_DATA(slot), name.data(), name.size()) == 0) {
      return Py_NewRef(slot);
    }
    PyObject* text = ascii_text(name);
    if (!text) return nullptr;
    Py_XSETREF(slot, Py_NewRef(text));
    return text;
  }

  void clear() noexcept {
    for (PyObject*& slot : slots_) Py_CLEAR(slot);
  }

 private:
  static constexpr std::size_t kSlots = 256;
  static constexpr std::size_t kMaxLength = 40;

  // Mixes the first and last eight bytes and the length: cheap, and enough to
  // spread the few dozen names a connection or an envelope uses.
  static std::size_t slot_of(std::string_view name) noexcept {
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    const std::size_t n = name.size();
    std::memcpy(&head, name.data(), n < 8 ? n : 8);
    if (n > 8) std::memcpy(&tail, name.data() + n - 8, 8);
    const std::uint64_t mixed = (head * 0x9E3779B97F4A7C15u) ^ (tail * 0xC2B2AE3D27D4EB4Fu) ^ n;
    return static_cast<std::size_t>((mixed ^ (mixed >> 29)) * 0x165667B19E3779F9u >> 56) % kSlots;
  }
  std::array<PyObject*, kSlots> slots_{};
};

}  // namespace velmor::py
