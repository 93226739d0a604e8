// Argument binding and conversion. Binding follows the interpreter's own rules
// and wording (missing, unexpected, duplicated arguments); conversion failures
// name the argument: "argument 'data': expected bytes, got 'bytearray'".
#pragma once

#include <string_view>

#include "support/from_py.hpp"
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
bool bind_fastcall(const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// The same for tuple/dict calls (constructors).
bool bind_tuple(const Params& params, PyObject* args, PyObject* kwargs, PyObject** out);

// Converters of call arguments (see from_py.hpp): false with TypeError or
// OverflowError set, naming the argument.
inline bool arg_bytes(PyObject* obj, const char* name, std::string_view& out) {
  return bytes_view(obj, argument(name), out);
}
inline bool arg_str(PyObject* obj, const char* name, std::string_view& out) {
  return text_view(obj, argument(name), out);
}
inline bool arg_bool(PyObject* obj, const char* name, bool& out) { return to_flag(obj, argument(name), out); }
template <class Int>
bool arg_int(PyObject* obj, const char* name, Int& out) {
  return to_int(obj, argument(name), out);
}

}  // namespace velmor::py
