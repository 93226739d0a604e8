// Argument binding and conversion. Binding follows the interpreter's own rules
// and wording (missing, unexpected, duplicated arguments); conversion failures
// name the argument: "argument 'data': expected bytes, got 'bytearray'".
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

#include "support/python.hpp"

namespace velmor::py {

struct Params {
  const char* function;  // for messages: "feed", "Http1Parser"
  const char* const* names;
  Py_ssize_t count;
  Py_ssize_t required;  // the first `required` parameters have no default
};

// Binds METH_FASTCALL | METH_KEYWORDS arguments to `out` (borrowed references,
// nullptr for an omitted optional argument). False with TypeError set on failure.
bool bind_fastcall(const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** out);

// The same for tuple/dict calls (constructors).
bool bind_tuple(const Params& params, PyObject* args, PyObject* kwargs, PyObject** out);

// Converters: false with TypeError/OverflowError set, naming the argument.
bool arg_bytes(PyObject* obj, const char* name, std::string_view& out);
bool arg_str(PyObject* obj, const char* name, std::string_view& out);
bool arg_bool(PyObject* obj, const char* name, bool& out);
bool arg_u64(PyObject* obj, const char* name, std::uint64_t& out);
bool arg_i64(PyObject* obj, const char* name, std::int64_t& out);

template <class Int>
bool arg_int(PyObject* obj, const char* name, Int& out);

bool raise_out_of_range(const char* name, int bits, bool is_signed);

template <class Int>
bool arg_int(PyObject* obj, const char* name, Int& out) {
  if constexpr (std::is_unsigned_v<Int>) {
    std::uint64_t wide = 0;
    if (!arg_u64(obj, name, wide)) return false;
    if (wide > std::numeric_limits<Int>::max()) return raise_out_of_range(name, std::numeric_limits<Int>::digits, false);
    out = static_cast<Int>(wide);
  } else {
    std::int64_t wide = 0;
    if (!arg_i64(obj, name, wide)) return false;
    if (wide < std::numeric_limits<Int>::min() || wide > std::numeric_limits<Int>::max())
      return raise_out_of_range(name, std::numeric_limits<Int>::digits + 1, true);
    out = static_cast<Int>(wide);
  }
  return true;
}

}  // namespace velmor::py
