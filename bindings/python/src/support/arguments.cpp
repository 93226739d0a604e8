/*
 * Binds call arguments to a fixed parameter list. Positionals fill slots in order, keywords are
 * matched by name into the remaining slots, and then the first `required` slots must be filled.
 * bind_fastcall reads keyword values from the argument array after the positionals, while
 * bind_tuple walks a kwargs dict. Both share bind_keyword and check_required, so their errors read
 * alike.
 */
#include "support/arguments.hpp"

#include <cstring>

#include "support/py_ref.hpp"

namespace velmor::py {

namespace {

// Linear search by ASCII name; -1 means the keyword is unknown.
Py_ssize_t find_param(const Params& params, PyObject* key) {
  for (Py_ssize_t i = 0; i < params.count; ++i) {
    if (PyUnicode_CompareWithASCIIString(key, params.names[i]) == 0) return i;
  }
  return -1;
}

bool too_many(const Params& params, Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError, "%s() takes at most %zd argument%s (%zd given)", params.function, params.count,
               params.count == 1 ? "" : "s", given);
  return false;
}

bool bind_keyword(const Params& params, PyObject* key, PyObject* value, Py_ssize_t nargs, PyObject** out) {
  // A non-str key, which a kwargs dict can hold, is reported as an invalid keyword.
  const Py_ssize_t index = PyUnicode_Check(key) ? find_param(params, key) : -1;
  if (index < 0) {
    PyErr_Format(PyExc_TypeError, "'%S' is an invalid keyword argument for %s()", key, params.function);
    return false;
  }
  // index < nargs catches a name whose slot was already filled by position, as in feed(b"x",
  // data=b"y"), where index 0 < nargs 1. out[index] catches a slot already set by an earlier
  // keyword.
  if (index < nargs || out[index]) {
    PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zd)", params.function,
                 params.names[index], index + 1);
    return false;
  }
  out[index] = value;
  return true;
}

bool check_required(const Params& params, PyObject** out) {
  for (Py_ssize_t i = 0; i < params.required; ++i) {
    if (!out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", params.function, params.names[i],
                   i + 1);
      return false;
    }
  }
  return true;
}

}  // namespace

bool bind_fastcall(const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  if (nargs > params.count) return too_many(params, nargs);
  // Every slot is reset first, so an omitted optional argument reads as nullptr and nothing from
  // an earlier call survives.
  for (Py_ssize_t i = 0; i < params.count; ++i) out[i] = i < nargs ? args[i] : nullptr;
  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // In the fastcall layout, keyword values follow the nargs positionals in args, in kwnames
      // order.
      if (!bind_keyword(params, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], nargs, out)) return false;
    }
  }
  return check_required(params, out);
}

bool bind_tuple(const Params& params, PyObject* args, PyObject* kwargs, PyObject** out) {
  const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  if (nargs > params.count) return too_many(params, nargs);
  for (Py_ssize_t i = 0; i < params.count; ++i) out[i] = i < nargs ? PyTuple_GET_ITEM(args, i) : nullptr;
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!bind_keyword(params, key, value, nargs, out)) return false;
    }
  }
  return check_required(params, out);
}

}  // namespace velmor::py
