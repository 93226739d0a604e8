#include "support/errors.hpp"

namespace velmor::py {

PyObject* internal_error_type() {
  // Created on first use and kept for the life of the process.
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "velmor_sdk._velmor_native.InternalError",
      "An internal failure of the native core (a broken invariant or exhausted memory).", PyExc_BaseException, nullptr);
  return type;
}

PyObject* raise_internal(const char* what) noexcept {
  if (PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_MemoryError)) return nullptr;
  PyErr_Clear();
  PyObject* type = internal_error_type();
  PyErr_SetString(type ? type : PyExc_SystemError, what);
  return nullptr;
}

}  // namespace velmor::py
