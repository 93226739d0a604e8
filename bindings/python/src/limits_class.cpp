/*
 * Limits is exposed to Python as a record type whose fields, constructor keywords, docstring and
 * defaults dict are all generated from the VELMOR_LIMITS_FIELDS list, so every field appears in
 * the same order everywhere. construct_limits binds the keywords by kFieldNames, converts each
 * given value with arg_int over a default Limits, and allocates the record. arg_limits turns None
 * or a Limits instance back into a C++ value for the parsers. limits_defaults reports a
 * default-constructed Limits as a dict.
 */
#include "limits_class.hpp"

#include <array>
#include <string>

#include "registration.hpp"
#include "support/arguments.hpp"
#include "support/module_support.hpp"
#include "support/record_type.hpp"

namespace velmor::py {

namespace {

// The order here is the macro's order; construct_limits relies on it, indexing `values` with a
// counter that advances once per field in the same expansion.
constexpr std::array kFieldNames = {
#define VELMOR_LIMITS_NAME(name, type, value) #name,
    VELMOR_LIMITS_FIELDS(VELMOR_LIMITS_NAME)
#undef VELMOR_LIMITS_NAME
};

// The signature line uses CPython's `--` marker. With two fields `a` and `b`, the result starts
// "Limits(a=None, b=None)\n--\n\n".
std::string limits_doc() {
  std::string doc = "Limits(";
  for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
    if (i) doc += ", ";
    doc += kFieldNames[i];
    doc += "=None";
  }
  doc += ")\n--\n\nPython-visible resource limits. Unspecified fields keep the core default.";
  return doc;
}

// A static string, so the `doc` pointer taken from it in RecordSpec<Limits> stays valid as long as
// the type exists.
const std::string kLimitsDoc = limits_doc();

PyObject* construct_limits(PyTypeObject* type, PyObject* args, PyObject* kwargs);

}  // namespace

template <>
struct RecordSpec<Limits> {
  static constexpr const char* name = "Limits";
  static constexpr const char* module = kTopModule;
  static inline const char* doc = kLimitsDoc.c_str();
  static constexpr auto fields = std::to_array<PyGetSetDef>({
#define VELMOR_LIMITS_GETTER(name, type, value) field<&Limits::name>(#name),
      VELMOR_LIMITS_FIELDS(VELMOR_LIMITS_GETTER)
#undef VELMOR_LIMITS_GETTER
  });
  static PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return construct_limits(type, args, kwargs);
  }
};

namespace {

PyObject* construct_limits(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Params params{"Limits", kFieldNames.data(), kFieldNames.size(), 0};
  std::array<PyObject*, kFieldNames.size()> values{};
  // A keyword that is not given leaves its slot as nullptr.
  if (!bind_tuple(params, args, kwargs, values.data())) return nullptr;
  // A value's __index__ may change the keyword dict the others are borrowed from.
  std::array<PyRef, kFieldNames.size()> held;
  for (std::size_t k = 0; k < values.size(); ++k) held[k] = PyRef::borrow(values[k]);
  Limits limits;
  // `i` walks `values` in macro order; each expansion below reads values[i] and then advances it.
  std::size_t i = 0;
// An absent or None argument leaves that field at its core default. A failing conversion returns
// nullptr with arg_int's exception set, before any record is allocated.
#define VELMOR_LIMITS_READ(name, type, value)                                         \
  if (values[i] && values[i] != Py_None && !arg_int(values[i], #name, limits.name)) { \
    return nullptr;                                                                   \
  }                                                                                   \
  ++i;
  VELMOR_LIMITS_FIELDS(VELMOR_LIMITS_READ)
#undef VELMOR_LIMITS_READ
  return guarded([&] { return alloc_record<Limits>(type, std::move(limits)); });
}

// Builds the dict from a default-constructed Limits, one key per field named as in the macro. It
// fails with the Python error set at the first conversion or insert that fails.
PyObject* limits_defaults(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* {
    const Limits defaults;
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
#define VELMOR_LIMITS_ITEM(name, type, value)                                             \
  {                                                                                       \
    PyRef item(to_py(defaults.name));                                                     \
    if (!item || PyDict_SetItemString(dict.get(), #name, item.get()) < 0) return nullptr; \
  }
    VELMOR_LIMITS_FIELDS(VELMOR_LIMITS_ITEM)
#undef VELMOR_LIMITS_ITEM
    return dict.release();
  });
}

PyMethodDef kLimitsDefaultsDef = {
    "limits_defaults", &limits_defaults, METH_NOARGS,
    "limits_defaults()\n--\n\nThe core's default limits as a plain dict. The Python mirror asserts key\n"
    "parity against this so a new limit cannot be added without mirroring it."};

}  // namespace

// The type check is exact, so an instance of a subclass of Limits is rejected with the TypeError
// below. A failure to create the type returns false.
bool arg_limits(PyObject* obj, const char* name, Limits& out) {
  if (!obj || obj == Py_None) {
    out = Limits{};
    return true;
  }
  PyTypeObject* type = record_type<Limits>();
  if (!type) return false;
  if (Py_TYPE(obj) != type) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected Limits or None, got '%s'", name, Py_TYPE(obj)->tp_name);
    return false;
  }
  out = record_value<Limits>(obj);
  return true;
}

// Adds the Limits class and limits_defaults to the top-level module; the && stops at the first
// failure.
bool add_limits(PyObject* module) {
  return add_type(module, record_type<Limits>()) && add_function(module, &kLimitsDefaultsDef);
}

}  // namespace velmor::py
