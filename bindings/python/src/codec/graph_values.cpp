#include "codec/graph_values.hpp"

#include <structmember.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace velmor::py::graph {

namespace {

// The offset of a __slots__ member, read as the member descriptor itself
// would read it for an instance of `type`; -1 for anything else.
Py_ssize_t slot_offset(PyTypeObject* type, PyObject* found) {
  if (!found || !Py_IS_TYPE(found, &PyMemberDescr_Type)) return -1;
  const auto* descriptor = reinterpret_cast<PyMemberDescrObject*>(found);
  const PyMemberDef* member = descriptor->d_member;
  if (member->type != T_OBJECT_EX || (member->flags & PY_AUDIT_READ) != 0) return -1;
  if (!PyType_IsSubtype(type, PyDescr_TYPE(descriptor))) return -1;
  return member->offset;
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

// Whether the `value` of an instance of `type` is its `_value_` found in its
// instance dictionary by one lookup: the type keeps the generic attribute
// lookup and Enum's own `value` property (which returns `_value_`), and no
// class of the type defines `_value_`, so nothing on the type can take
// precedence over the instance dictionary. Remembered per type while its
// version tag says it is unmodified (as detail::TypeLookup is).
struct ValueVerdict {
  PyTypeObject* type = nullptr;  // compared only
  unsigned int version = 0;
  bool in_dict = false;
};
// Indexed by a hash of the type's address; guarded by the interpreter lock.
std::array<ValueVerdict, 32> g_verdicts{};

bool value_in_instance_dict(PyTypeObject* type) {
  if (type->tp_getattro != PyObject_GenericGetAttr) return false;
  const bool tagged = (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0;
  const auto address = reinterpret_cast<std::uintptr_t>(type);
  ValueVerdict& verdict = g_verdicts[(address * 0x9E3779B97F4A7C15u) >> 59];  // 32 entries by the top 5 bits
  if (tagged && verdict.type == type && verdict.version == type->tp_version_tag) return verdict.in_dict;
  PyObject* standard = standard_enum_value();
  const bool in_dict = standard && detail::type_lookup(type, Name::value).found == standard &&
                       !detail::type_lookup(type, Name::_value_).found;
  if ((type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0) verdict = {type, type->tp_version_tag, in_dict};
  return in_dict;
}

// obj.value as a new reference. An enumeration member whose class keeps the
// standard `value` property gets its `_value_` read from its instance
// dictionary: the property would return exactly that, but runs Python code.
// When the dictionary lacks it, the generic lookup of `value` decides (and
// raises its own AttributeError).
PyRef member_value(PyObject* v) {
  if (value_in_instance_dict(Py_TYPE(v))) {
    PyObject** dict_slot = _PyObject_GetDictPtr(v);
    if (PyObject* dict = dict_slot ? *dict_slot : nullptr) {
      const PyRef held(Py_NewRef(dict));  // a key comparison may run Python code
      if (PyObject* value = PyDict_GetItemWithError(dict, names::get(Name::_value_))) return PyRef(Py_NewRef(value));
      if (PyErr_Occurred()) return PyRef();
    }
  }
  return attr(v, Name::value);
}

}  // namespace

namespace detail {

std::array<NameLookups, static_cast<std::size_t>(Name::count)> g_lookups{};

const TypeLookup& type_lookup_miss(PyTypeObject* type, Name name, NameLookups& lookups) {
  static TypeLookup uncached;
  TypeLookup fresh{type, 0, _PyType_Lookup(type, names::get(name)), -1};
  fresh.slot = slot_offset(type, fresh.found);
  if ((type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) == 0) return uncached = fresh;
  fresh.version = type->tp_version_tag;  // the lookup assigns a tag when it can
  TypeLookup& stored = lookups.entries[lookups.next];
  lookups.next = (lookups.next + 1) % kTypesPerName;
  return stored = fresh;
}

PyRef generic_attr(PyObject* obj, Name name) { return PyRef(PyObject_GetAttr(obj, names::get(name))); }

}  // namespace detail

bool to_u64_value(PyObject* v, Subject s, std::uint64_t& out) {
  static_assert(sizeof(unsigned long) == sizeof(std::uint64_t));
  if (PyLong_CheckExact(v)) {
    // No Python code runs for an exact int; a negative or too large one
    // fails here and is refused below with the general path's error.
    const unsigned long value = PyLong_AsUnsignedLong(v);
    if (value != static_cast<unsigned long>(-1) || !PyErr_Occurred()) {
      out = value;
      return true;
    }
    PyErr_Clear();
  }
  return to_int<std::uint64_t>(v, s, out);
}

bool to_identifier(PyObject* v, Subject s, Bytes& out) {
  PyRef value = attr(v, Name::value);
  return value && to_byte_string(value.get(), s, out);
}

PyRef member_object(PyObject* v) { return member_value(v); }

PyRef member_or_text_object(PyObject* v) {
  if (PyUnicode_CheckExact(v)) return text_object(v);
  PyRef value = member_value(v);
  if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
  PyErr_Clear();
  return text_object(v);
}

bool to_member(PyObject* v, Subject s, std::string& out) {
  PyRef value = member_object(v);
  return value && to_text(value.get(), s, out);
}

bool to_member_or_text(PyObject* v, Subject s, std::string& out) {
  PyRef value = member_or_text_object(v);
  return value && to_text(value.get(), s, out);
}

bool enum_number(PyObject* text, Subject s, const codec::EnumInfo& info, EnumNumbers& cache, std::int32_t& out) {
  for (std::size_t i = 0; i < EnumNumbers::kSize; ++i) {
    if (cache.texts[i] == text) {
      out = cache.numbers[i];
      return true;
    }
  }
  std::string_view view;
  if (!text_view(text, s, view)) return false;
  out = codec::to_proto(info, view).value_or(0);
  if (PyUnicode_CheckExact(text)) {
    const std::size_t slot = cache.next;
    cache.next = (slot + 1) % EnumNumbers::kSize;
    Py_XDECREF(std::exchange(cache.texts[slot], Py_NewRef(text)));  // a str: its release runs no Python code
    cache.numbers[slot] = out;
  }
  return true;
}

PyObject* index_item(PyObject* item, Py_ssize_t i) {
  if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) > i) return Py_NewRef(PyTuple_GET_ITEM(item, i));
  if (PyList_CheckExact(item) && PyList_GET_SIZE(item) > i) return Py_NewRef(PyList_GET_ITEM(item, i));
  PyRef index(PyLong_FromSsize_t(i));
  return index ? PyObject_GetItem(item, index.get()) : nullptr;
}

bool to_pair_value(PyObject* v, std::string_view key, AnyScalar& out) {
  const Subject s = subject(Name::value);
  if (Py_IS_TYPE(v, &PyBool_Type)) {
    out.type = AnyScalar::Type::flag;
    out.flag = v == Py_True;
    return true;
  }
  if (PyLong_CheckExact(v)) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (!overflow) {
      if (value == -1 && PyErr_Occurred()) return false;
      out.type = AnyScalar::Type::integer;
      out.integer = static_cast<std::int64_t>(value);
      return true;
    }
  } else if (PyFloat_CheckExact(v)) {
    out.type = AnyScalar::Type::number;
    out.number = PyFloat_AS_DOUBLE(v);
    return true;
  } else if (PyUnicode_CheckExact(v)) {
    out.type = AnyScalar::Type::text;
    return text_view(v, s, out.text);
  } else {
    if (to_i64(v, s, out.integer)) {
      out.type = AnyScalar::Type::integer;
      return true;
    }
    PyErr_Clear();
  }
  if (to_double(v, s, out.number)) {
    out.type = AnyScalar::Type::number;
    return true;
  }
  PyErr_Clear();
  if (PyUnicode_Check(v)) {
    out.type = AnyScalar::Type::text;
    return text_view(v, s, out.text);
  }
  const std::string name(key);
  PyErr_Format(PyExc_TypeError, "pair '%s': value must be bool, int, float or str, got '%s'", name.c_str(),
               Py_TYPE(v)->tp_name);
  return false;
}

v1::AnyValue to_any_value(AnyScalar& value) {
  v1::AnyValue out;
  switch (value.type) {
    case AnyScalar::Type::text: out.value = std::string(value.text); break;
    case AnyScalar::Type::flag: out.value = value.flag; break;
    case AnyScalar::Type::integer: out.value = value.integer; break;
    case AnyScalar::Type::number: out.value = value.number; break;
    case AnyScalar::Type::texts: {
      v1::ArrayValue array;
      array.values.reserve(value.texts.size());
      for (std::string& t : value.texts) array.values.push_back(v1::AnyValue{std::move(t)});
      out.value = std::move(array);
      break;
    }
  }
  return out;
}

bool append_pairs(PyObject* pairs, Subject s, std::vector<v1::KeyValue>& out) {
  return for_each_pair(pairs, s, [&](std::string_view key, AnyScalar& value) {
    out.push_back(v1::KeyValue{std::string(key), to_any_value(value)});
    return true;
  });
}

void prefetch_referents(const PyObject* obj) {
  const PyTypeObject* type = Py_TYPE(obj);
  if (type->tp_itemsize != 0) return;
  // A bound on the words read, far above the kit's largest record.
  const Py_ssize_t size = std::min<Py_ssize_t>(type->tp_basicsize, 1024);
  const char* base = reinterpret_cast<const char*>(obj);
  for (Py_ssize_t offset = sizeof(PyObject); offset + 8 <= size; offset += 8) {
    const char* word;
    std::memcpy(&word, base + offset, sizeof word);
    for (int line = 0; line < 4; ++line) __builtin_prefetch(word + line * 64);
  }
}

bool text_slice(PyObject* v, Subject s, Slice& out) { return text_view(v, s, out.data); }

bool bytes_slice(PyObject* v, Subject s, Slice& out) {
  if (PyBytes_Check(v)) {
    out.data = {PyBytes_AS_STRING(v), static_cast<std::size_t>(PyBytes_GET_SIZE(v))};
    return true;
  }
  if (PyByteArray_Check(v)) {
    out.data = {PyByteArray_AS_STRING(v), static_cast<std::size_t>(PyByteArray_GET_SIZE(v))};
    return true;
  }
  if (!to_byte_string(v, s, out.owned)) return false;
  out.data = as_view(out.owned);
  return true;
}

bool identifier_slice(PyObject* v, Subject s, Slice& out) {
  out.held = attr(v, Name::value);
  return out.held && bytes_slice(out.held.get(), s, out);
}

bool member_or_text_slice(PyObject* v, Subject s, Slice& out) {
  out.held = member_or_text_object(v);
  return out.held && text_view(out.held.get(), s, out.data);
}

}  // namespace velmor::py::graph
