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

// The bytes of a text or bytes value as read, before they are stored: a
// view into the value object (kept alive by the caller) or into `held`, or
// into `owned` for a sequence of integers. Valid until Python code runs
// again when the value is a bytearray; the writers store it at once.
struct Slice {
  std::string_view data;
  PyRef held;
  Bytes owned;
};

bool text_slice(PyObject* v, Subject s, Slice& out);
bool bytes_slice(PyObject* v, Subject s, Slice& out);
bool identifier_slice(PyObject* v, Subject s, Slice& out);
bool member_or_text_slice(PyObject* v, Subject s, Slice& out);

// None as an empty slice, anything else through Read.
template <bool (*Read)(PyObject*, Subject, Slice&)>
bool optional_slice(PyObject* v, Subject s, Slice& out) {
  return v == Py_None || Read(v, s, out);
}

// The value of a pair or of a flattened fact, converted but not yet stored
// (an AnyValue in the making). `text` views the converted object, which the
// caller keeps alive, or `held`.
struct AnyScalar {
  enum class Type : std::uint8_t { text, flag, integer, number, texts };
  Type type = Type::text;
  std::string_view text;
  bool flag = false;
  std::int64_t integer = 0;
  double number = 0;
  std::vector<std::string> texts;
  PyRef held;
};
v1::AnyValue to_any_value(AnyScalar& value);

// A pair's value: exactly a bool, else a signed 64-bit integer, else a
// double, else a str; `key` names the pair in the TypeError of a value that
// is none of these.
bool to_pair_value(PyObject* v, std::string_view key, AnyScalar& out);

// item[i] as a new reference.
PyObject* index_item(PyObject* item, Py_ssize_t i);

// Calls `each(key, value)` for every (str, value) item of a pairs iterable,
// in order; `key` views the item's key, held for the call.
template <class F>
bool for_each_pair(PyObject* pairs, Subject s, F&& each) {
  return for_each(pairs, [&](PyObject* pair) {
    PyRef key(index_item(pair, 0));
    std::string_view key_text;
    if (!key || !text_view(key.get(), s, key_text)) return false;
    PyRef value(index_item(pair, 1));
    AnyScalar converted;
    return value && to_pair_value(value.get(), key_text, converted) && each(key_text, converted);
  });
}

// A pairs iterable ((str, value) items) appended to `out`.
bool append_pairs(PyObject* pairs, Subject s, std::vector<v1::KeyValue>& out);

}  // namespace velmor::py::graph
