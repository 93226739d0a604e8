#include "codec/graph_values.hpp"

#include <cstdint>
#include <utility>

namespace velmor::py::graph {

namespace {

// A pair's value: bool (exactly), then a 64-bit integer, then a double, then a str.
bool to_pair_value(PyObject* v, const std::string& key, v1::AnyValue& out) {
  const Subject s = subject(Name::value);
  if (Py_IS_TYPE(v, &PyBool_Type)) {
    out.value = v == Py_True;
    return true;
  }
  if (PyLong_CheckExact(v)) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (!overflow) {
      if (value == -1 && PyErr_Occurred()) return false;
      out.value = static_cast<std::int64_t>(value);
      return true;
    }
  } else if (PyFloat_CheckExact(v)) {
    out.value = PyFloat_AS_DOUBLE(v);
    return true;
  } else if (PyUnicode_CheckExact(v)) {
    return to_text(v, s, out.value.emplace<std::string>());
  } else {
    std::int64_t integer = 0;
    if (to_i64(v, s, integer)) {
      out.value = integer;
      return true;
    }
    PyErr_Clear();
  }
  double number = 0;
  if (to_double(v, s, number)) {
    out.value = number;
    return true;
  }
  PyErr_Clear();
  if (PyUnicode_Check(v)) return to_text(v, s, out.value.emplace<std::string>());
  PyErr_Format(PyExc_TypeError, "pair '%s': value must be bool, int, float or str, got '%s'", key.c_str(),
               Py_TYPE(v)->tp_name);
  return false;
}

// item[i] as a new reference.
PyObject* index_item(PyObject* item, Py_ssize_t i) {
  if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) > i) return Py_NewRef(PyTuple_GET_ITEM(item, i));
  if (PyList_CheckExact(item) && PyList_GET_SIZE(item) > i) return Py_NewRef(PyList_GET_ITEM(item, i));
  PyRef index(PyLong_FromSsize_t(i));
  return index ? PyObject_GetItem(item, index.get()) : nullptr;
}

// Enum.value as Enum itself defines it, once the enum module is loaded (no
// member can exist before); borrowed, kept for the process's life.
PyObject* standard_enum_value() {
  static PyObject* descriptor = nullptr;
  if (descriptor) return descriptor;
  PyRef name(PyUnicode_FromString("enum"));
  PyRef module(name ? PyImport_GetModule(name.get()) : nullptr);
  PyRef enum_class(module ? PyObject_GetAttr(module.get(), names::get(Name::Enum)) : nullptr);
  if (enum_class && PyType_Check(enum_class.get())) {
    PyObject* found = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(enum_class.get()), names::get(Name::value));
    if (found) descriptor = Py_NewRef(found);
  }
  PyErr_Clear();  // no fast path, nothing else lost
  return descriptor;
}

// obj.value as a new reference. An enumeration member whose class keeps the
// standard `value` property and attribute lookup gets its `_value_` read
// directly: the property would return exactly that, but runs Python code.
PyRef member_value(PyObject* v) {
  PyTypeObject* type = Py_TYPE(v);
  if (type->tp_getattro == PyObject_GenericGetAttr) {
    PyObject* standard = standard_enum_value();
    if (standard && _PyType_Lookup(type, names::get(Name::value)) == standard) return attr(v, Name::_value_);
  }
  return attr(v, Name::value);
}

}  // namespace

bool to_identifier(PyObject* v, Subject s, Bytes& out) {
  PyRef value = attr(v, Name::value);
  return value && to_byte_string(value.get(), s, out);
}

bool to_member(PyObject* v, Subject s, std::string& out) {
  PyRef value = member_value(v);
  return value && to_text(value.get(), s, out);
}

bool to_member_or_text(PyObject* v, Subject s, std::string& out) {
  if (PyUnicode_CheckExact(v)) return to_text(v, s, out);
  PyRef value = member_value(v);
  if (value) return to_text(value.get(), s, out);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
  PyErr_Clear();
  return to_text(v, s, out);
}

bool append_pairs(PyObject* pairs, Subject s, std::vector<v1::KeyValue>& out) {
  return for_each(pairs, [&](PyObject* pair) {
    PyRef key(index_item(pair, 0));
    if (!key) return false;
    v1::KeyValue& kv = out.emplace_back();
    if (!to_text(key.get(), s, kv.key)) return false;
    PyRef value(index_item(pair, 1));
    return value && to_pair_value(value.get(), kv.key, kv.value.emplace());
  });
}

}  // namespace velmor::py::graph
