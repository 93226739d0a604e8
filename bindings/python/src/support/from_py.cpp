/*
 * Converts Python values into core C++ types, raising exceptions whose text names the subject,
 * such as "argument 'data': expected bytes, got 'bytearray'". The kind checks are strict:
 * bytes_view takes only bytes and to_flag takes only bool. Integers go through __index__ and are
 * then range-checked. Errors raised by Python's own conversion are re-raised with the subject
 * prefix when the subject asks for it. Sequences are copied into a snapshot before their items are
 * converted.
 */
#include "support/from_py.hpp"

#include <cmath>

#include "support/py_ref.hpp"
#include "support/snapshot.hpp"

namespace velmor::py {

namespace {

const char* type_name(PyObject* obj) noexcept { return Py_TYPE(obj)->tp_name; }

// The integer behind an int or an __index__, as a long long; `overflow` tells
// a value beyond that range (-1 below, +1 above).
bool index_value(PyObject* obj, Subject subject, long long& value, int& overflow) {
  // PyNumber_Index takes any object with __index__, so a float is refused with Python's own
  // TypeError, prefixed by pass_foreign_error.
  PyRef index(PyNumber_Index(obj));
  if (!index) return pass_foreign_error(subject);
  // On overflow the result is -1 with no exception set, so this returns true and callers must test
  // `overflow` themselves.
  value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  return !(value == -1 && PyErr_Occurred());
}

// Rounds to the nearest single-precision value; beyond its range to the
// largest finite value or to infinity, as round-to-nearest does.
float narrow(double value) noexcept {
  constexpr auto kMax = static_cast<double>(std::numeric_limits<float>::max());
  // Magnitudes below this round to FLT_MAX; those at or above it become infinity. For example,
  // 1e39 gives infinity.
  constexpr double kOverflow = 0x1.ffffffp127;  // halfway between FLT_MAX and 2^128
  // Any NaN comes out as the plain quiet NaN.
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  if (std::fabs(value) > kMax) {
    const float limit =
        std::fabs(value) < kOverflow ? std::numeric_limits<float>::max() : std::numeric_limits<float>::infinity();
    return value < 0 ? -limit : limit;
  }
  return static_cast<float>(value);
}

// A sequence that is not a str (a str is refused where a list is meant).
bool check_sequence(PyObject* obj, Subject subject, const char* expected, const char* refusal) {
  // Tested before PySequence_Check, because a str is itself a sequence and would otherwise be
  // split into characters.
  if (PyUnicode_Check(obj)) return raise_str_refused(subject, refusal);
  if (!PySequence_Check(obj)) return raise_wrong_type(obj, subject, expected);
  return true;
}

// Replaces `out` with the items of a sequence, each through `convert`. The
// items are read from a snapshot: an item's own Python code (an __index__)
// may change the sequence while it is converted.
template <class Out, class Convert>
bool convert_items(PyObject* sequence, Subject subject, Out& out, Convert&& convert) {
  PyRef items = sequence_snapshot(sequence);
  if (!items) return pass_foreign_error(subject);
  const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  // `out` is cleared only after the snapshot succeeds; if an item fails, it keeps the items
  // converted before it.
  out.clear();
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!convert(PyTuple_GET_ITEM(items.get(), i))) return false;
  }
  return true;
}

}  // namespace

bool raise_wrong_type(PyObject* got, Subject subject, const char* expected) {
  PyErr_Format(PyExc_TypeError, "%s '%s': expected %s, got '%s'", subject.kind, subject.name, expected, type_name(got));
  return false;
}

bool raise_out_of_range(Subject subject, int bits, bool is_signed) {
  PyErr_Format(PyExc_OverflowError, "%s '%s': value out of range for a %d-bit %s integer", subject.kind, subject.name,
               bits, is_signed ? "signed" : "unsigned");
  return false;
}

bool raise_str_refused(Subject subject, const char* expected) {
  PyErr_Format(PyExc_TypeError, "%s '%s': a str is not accepted as %s", subject.kind, subject.name, expected);
  return false;
}

bool pass_foreign_error(Subject subject) {
  // Without prefixing, the original exception is left untouched.
  if (!subject.prefix_foreign_errors) return false;
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalising makes `value` an exception instance, whose str() gives the original message.
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef type_ref(type), value_ref(value), traceback_ref(traceback);
  PyRef text(value ? PyObject_Str(value) : PyUnicode_FromString(""));
  if (!text) return false;
  // Keeps the original type but replaces the message, for example "argument 'limits': <original
  // text>"; the original traceback is dropped with its reference.
  PyErr_Format(type ? type : PyExc_TypeError, "%s '%s': %U", subject.kind, subject.name, text.get());
  return false;
}

bool text_view(PyObject* obj, Subject subject, std::string_view& out) {
  if (!PyUnicode_Check(obj)) return raise_wrong_type(obj, subject, "str");
  Py_ssize_t size = 0;
  // The view points into the str's cached UTF-8 and stays valid while obj lives; a str holding
  // lone surrogates fails here with UnicodeEncodeError.
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (!data) return pass_foreign_error(subject);
  out = {data, static_cast<std::size_t>(size)};
  return true;
}

bool to_text(PyObject* obj, Subject subject, std::string& out) {
  std::string_view view;
  if (!text_view(obj, subject, view)) return false;
  out.assign(view);
  return true;
}

bool bytes_view(PyObject* obj, Subject subject, std::string_view& out) {
  if (!PyBytes_Check(obj)) return raise_wrong_type(obj, subject, "bytes");
  // Borrows the bytes object's own buffer without copying.
  out = {PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj))};
  return true;
}

bool to_flag(PyObject* obj, Subject subject, bool& out) {
  if (!PyBool_Check(obj)) return raise_wrong_type(obj, subject, "bool");
  // Only True or False are accepted; 1 or 0 are refused by the check above.
  out = obj == Py_True;
  return true;
}

bool to_u64(PyObject* obj, Subject subject, std::uint64_t& out, int bits) {
  PyRef index(PyNumber_Index(obj));
  if (!index) return pass_foreign_error(subject);
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // Negative ints also raise OverflowError here, so -5 is reported as out of range for an unsigned
  // integer.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // Errors other than overflow are passed on unchanged.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    PyErr_Clear();
    return raise_out_of_range(subject, bits, false);
  }
  out = value;
  return true;
}

bool to_i64(PyObject* obj, Subject subject, std::int64_t& out, int bits) {
  long long value = 0;
  int overflow = 0;
  if (!index_value(obj, subject, value, overflow)) return false;
  // Overflow means the value lies beyond long long; `bits` is used only in the message.
  if (overflow) return raise_out_of_range(subject, bits, true);
  out = value;
  return true;
}

bool to_double(PyObject* obj, Subject subject, double& out) {
  // PyFloat_AsDouble accepts floats and objects that define __float__ or __index__.
  const double value = PyFloat_AsDouble(obj);
  if (value == -1.0 && PyErr_Occurred()) return pass_foreign_error(subject);
  out = value;
  return true;
}

bool to_f32(PyObject* obj, Subject subject, float& out) {
  double value = 0;
  if (!to_double(obj, subject, value)) return false;
  out = narrow(value);
  return true;
}

bool to_byte_string(PyObject* obj, Subject subject, Bytes& out) {
  // bytes and bytearray are copied in one step; any other sequence is converted item by item.
  if (PyBytes_Check(obj)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj));
    out.assign(data, data + PyBytes_GET_SIZE(obj));
    return true;
  }
  if (PyByteArray_Check(obj)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(obj));
    out.assign(data, data + PyByteArray_GET_SIZE(obj));
    return true;
  }
  constexpr const char* kExpected = "bytes or a sequence of integers 0..255";
  if (!check_sequence(obj, subject, kExpected, kExpected)) return false;
  return convert_items(obj, subject, out, [&](PyObject* item) {
    long long value = 0;
    int overflow = 0;
    if (!index_value(item, subject, value, overflow)) return false;
    if (overflow) {
      PyErr_Format(PyExc_OverflowError, "%s '%s': byte value out of range 0..255", subject.kind, subject.name);
      return false;
    }
    // For example, [1, 256] fails at 256 with "byte value 256 out of range 0..255", and `out` is
    // left holding [1].
    if (value < 0 || value > 255) {
      PyErr_Format(PyExc_OverflowError, "%s '%s': byte value %lld out of range 0..255", subject.kind, subject.name,
                   value);
      return false;
    }
    out.push_back(static_cast<std::uint8_t>(value));
    return true;
  });
}

bool to_text_list(PyObject* obj, Subject subject, std::vector<std::string>& out) {
  if (!check_sequence(obj, subject, "a sequence of str", "a sequence of texts; pass a list or tuple of str")) {
    return false;
  }
  return convert_items(obj, subject, out, [&](PyObject* item) {
    if (!PyUnicode_Check(item)) {
      PyErr_Format(PyExc_TypeError, "%s '%s': expected a sequence of str, got an item of type '%s'", subject.kind,
                   subject.name, type_name(item));
      return false;
    }
    // The item is converted into a new empty string appended to `out`; if conversion fails, that
    // string stays there.
    return to_text(item, subject, out.emplace_back());
  });
}

}  // namespace velmor::py
