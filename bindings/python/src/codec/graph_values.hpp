// The value kinds of an envelope object graph beyond plain scalars (those are
// in support/from_py.hpp): attribute reads, identifiers, enumeration members,
// member-or-text, optional values, pairs and iterables. Every exception they
// raise themselves names the attribute; one raised by the graph's own Python
// code passes through unchanged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/interned.hpp"
#include "support/from_py.hpp"
#include "support/py_ref.hpp"
#include "support/python.hpp"
#include "velmor/codec/schema.hpp"
#include "velmor/codec/vocab.hpp"

namespace velmor::py::graph {

using names::Name;

inline Subject subject(Name name) noexcept { return attribute(names::text(name)); }

// obj.<name> as a new reference; null with the lookup's exception set. A
// __slots__ member of a type with the standard attribute lookup is read
// straight from its slot, through a lookup remembered per type.
PyRef attr(PyObject* obj, Name name);

// An object whose `value` is of the bytes kind.
bool to_identifier(PyObject* v, Subject s, Bytes& out);
// An object whose `value` is a str (an enumeration member).
bool to_member(PyObject* v, Subject s, std::string& out);
// The `value` of an object that has one, else the object itself as a str.
bool to_member_or_text(PyObject* v, Subject s, std::string& out);

// The objects whose text the two kinds above convert (null with the
// exception set), and the object itself for plain text.
PyRef member_object(PyObject* v);
PyRef member_or_text_object(PyObject* v);
inline PyRef text_object(PyObject* v) { return PyRef(Py_NewRef(v)); }

// A value string's number in one enumeration, remembered for the last few
// str objects met. The cache holds those objects, so an object's identity
// stands for its (immutable) text.
struct EnumNumbers {
  static constexpr std::size_t kSize = 8;
  std::array<PyObject*, kSize> texts{};
  std::array<std::int32_t, kSize> numbers{};
  std::size_t next = 0;
};
bool enum_number(PyObject* text, Subject s, const codec::EnumInfo& info, EnumNumbers& cache, std::int32_t& out);

// None as the target's empty value, anything else through Convert.
template <auto Convert, class T>
bool optional(PyObject* v, Subject s, T& out) {
  if (v == Py_None) {
    out = T{};
    return true;
  }
  return Convert(v, s, out);
}

// A member's (or text's) value string as its number in `info`; 0 when it
// names none. Object gives the str to convert (member_object ...).
template <PyRef (*Object)(PyObject*), const codec::EnumInfo& Info>
bool enumerated(PyObject* v, Subject s, std::int32_t& out) {
  static EnumNumbers cache;  // one per enumeration and kind, under the interpreter lock
  PyRef text = Object(v);
  return text && enum_number(text.get(), s, Info, cache, out);
}

// A pairs iterable ((str, value) items) appended to `out`.
bool append_pairs(PyObject* pairs, Subject s, std::vector<v1::KeyValue>& out);

// Calls `each(item)` for every item of an iterable, in order; each item is
// held for the call.
template <class F>
bool for_each(PyObject* iterable, F&& each) {
  PyRef it(PyObject_GetIter(iterable));
  if (!it) return false;
  while (PyRef item{PyIter_Next(it.get())}) {
    if (!each(item.get())) return false;
  }
  return !PyErr_Occurred();
}

}  // namespace velmor::py::graph
