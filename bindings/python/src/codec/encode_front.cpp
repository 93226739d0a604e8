#include "codec/encode_front.hpp"

#include "limits_class.hpp"
#include "support/arguments.hpp"
#include "support/py_ref.hpp"

namespace velmor::py {

namespace {

bool read_categories(PyObject* obj, std::vector<std::string>& out) {
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError,
                    "argument 'pii_disabled': a str is not accepted as a sequence of texts; pass a list or tuple of str");
    return false;
  }
  if (!PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument 'pii_disabled': expected a sequence of str, got '%s'",
                 Py_TYPE(obj)->tp_name);
    return false;
  }
  PyRef items(PySequence_Fast(obj, "argument 'pii_disabled': expected a sequence of str"));
  if (!items) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    if (!PyUnicode_Check(item)) {
      PyErr_Format(PyExc_TypeError, "argument 'pii_disabled': expected a sequence of str, got an item of type '%s'",
                   Py_TYPE(item)->tp_name);
      return false;
    }
    std::string_view text;
    if (!arg_str(item, "pii_disabled", text)) return false;
    out.emplace_back(text);
  }
  return true;
}

}  // namespace

bool read_encode_arguments(PyObject* const* bound, EncodeArguments& out) {
  out.envelope = bound[0];
  if (bound[1]) {
    std::string_view mode;
    if (!arg_str(bound[1], "pii_mode", mode)) return false;
    out.pii_mode.assign(mode);
  }
  if (bound[2] && !read_categories(bound[2], out.pii_disabled)) return false;
  return arg_limits(bound[3], "limits", out.limits);
}

}  // namespace velmor::py
