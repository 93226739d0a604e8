// Python values to core values, for call arguments and for attributes read
// from object graphs alike. Every converter returns false with the exception
// set, and every exception it raises itself begins with the subject:
//
//   argument 'data': expected bytes, got 'bytearray'
//   attribute 'input_data': a str is not accepted as bytes or a sequence of integers 0..255
//
// Exceptions raised by the value's own Python code (__index__, __float__,
// __iter__) pass through unchanged for graph attributes, and are re-raised
// with the prefix for arguments.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/python.hpp"
#include "velmor/core/bytes.hpp"

namespace velmor::py {

// What a converted value is called in error messages.
struct Subject {
  const char* kind;  // "argument" or "attribute"
  const char* name;
  bool prefix_foreign_errors;
};

constexpr Subject argument(const char* name) noexcept { return {"argument", name, true}; }
constexpr Subject attribute(const char* name) noexcept { return {"attribute", name, false}; }

// Raisers: each sets the exception and returns false.
bool raise_wrong_type(PyObject* got, Subject subject, const char* expected);
bool raise_out_of_range(Subject subject, int bits, bool is_signed);
bool raise_str_refused(Subject subject, const char* expected);
// The pending exception, prefixed with the subject when it asks for that.
bool pass_foreign_error(Subject subject);

// str (subclasses too) as UTF-8: a view valid while `obj` lives, or a copy.
bool text_view(PyObject* obj, Subject subject, std::string_view& out);
bool to_text(PyObject* obj, Subject subject, std::string& out);
// bytes (subclasses too): a view valid while `obj` lives.
bool bytes_view(PyObject* obj, Subject subject, std::string_view& out);
// Exactly a bool; an int is refused.
bool to_flag(PyObject* obj, Subject subject, bool& out);
// An int or an object with __index__, within 64 bits; `bits` is the width
// an overflow message names.
bool to_u64(PyObject* obj, Subject subject, std::uint64_t& out, int bits = 64);
bool to_i64(PyObject* obj, Subject subject, std::int64_t& out, int bits = 64);
// The same within the range of Int.
template <class Int>
bool to_int(PyObject* obj, Subject subject, Int& out);
// A float, an int or an object with __float__ (or __index__).
bool to_double(PyObject* obj, Subject subject, double& out);
// Double precision rounded to single, with round-to-nearest at the range ends.
bool to_f32(PyObject* obj, Subject subject, float& out);
// bytes, a bytearray, or any other sequence of integers 0..255 but a str.
bool to_byte_string(PyObject* obj, Subject subject, Bytes& out);
// A sequence of str (a list, a tuple ...); a str itself is refused.
bool to_text_list(PyObject* obj, Subject subject, std::vector<std::string>& out);

template <class Int>
bool to_int(PyObject* obj, Subject subject, Int& out) {
  if constexpr (std::is_unsigned_v<Int>) {
    std::uint64_t wide = 0;
    if (!to_u64(obj, subject, wide, std::numeric_limits<Int>::digits)) return false;
    if (wide > std::numeric_limits<Int>::max()) {
      return raise_out_of_range(subject, std::numeric_limits<Int>::digits, false);
    }
    out = static_cast<Int>(wide);
  } else {
    std::int64_t wide = 0;
    if (!to_i64(obj, subject, wide, std::numeric_limits<Int>::digits + 1)) return false;
    if (wide < std::numeric_limits<Int>::min() || wide > std::numeric_limits<Int>::max()) {
      return raise_out_of_range(subject, std::numeric_limits<Int>::digits + 1, true);
    }
    out = static_cast<Int>(wide);
  }
  return true;
}

}  // namespace velmor::py
