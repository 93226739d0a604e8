/*
 * Fills EncodeArguments from the bound argument slots, leaving defaults for omitted ones, and
 * raises the ValueError that encoders report on failure.
 */
#include "codec/encode_front.hpp"

#include "limits_class.hpp"
#include "support/arguments.hpp"
#include "support/from_py.hpp"

namespace velmor::py {

// An omitted pii_mode or pii_disabled keeps the struct's default. limits is always handed to
// arg_limits, even when its slot is null.
bool read_encode_arguments(PyObject* const* bound, EncodeArguments& out) {
  out.envelope = bound[0];
  if (bound[1]) {
    std::string_view mode;
    if (!arg_str(bound[1], "pii_mode", mode)) return false;
    out.pii_mode.assign(mode);
  }
  if (bound[2] && !to_text_list(bound[2], argument("pii_disabled"), out.pii_disabled)) return false;
  return arg_limits(bound[3], "limits", out.limits);
}

PyObject* raise_value_error(const std::string& text) {
  PyErr_SetString(PyExc_ValueError, text.c_str());
  return nullptr;
}

}  // namespace velmor::py
