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

namespace detail {

// What the type lookup of one attribute name found in one type, kept while
// the type's version tag says it is unmodified: CPython gives a type a new
// tag whenever its dictionary or bases change and never reuses a tag, so an
// entry can neither go stale nor match a new type at the same address.
struct TypeLookup {
  PyTypeObject* type = nullptr;  // compared only, never dereferenced from here
  unsigned int version = 0;
  PyObject* found = nullptr;  // borrowed; compared only once the entry is stale
  Py_ssize_t slot = -1;       // offset of the __slots__ member it names, else -1
};

// Several types per name: the graph's classes share names (`name`, and
// `value` and `_value_` of every enumeration and the identifier class, more
// than eight in one graph of the kit's model).
inline constexpr std::size_t kTypesPerName = 16;
struct NameLookups {
  std::array<TypeLookup, kTypesPerName> entries{};
  std::size_t next = 0;
};

// The remembered lookups, one set per name (guarded by the interpreter lock).
extern std::array<NameLookups, static_cast<std::size_t>(Name::count)> g_lookups;
// A lookup not remembered yet: made and remembered (when the type has a
// version tag to check it by later).
[[gnu::noinline]] const TypeLookup& type_lookup_miss(PyTypeObject* type, Name name, NameLookups& lookups);
[[gnu::noinline]] PyRef generic_attr(PyObject* obj, Name name);

// _PyType_Lookup(type, name), with the slot it names. The entry stays valid
// until the next lookup (the interpreter lock serialises them).
[[gnu::always_inline]] inline const TypeLookup& type_lookup(PyTypeObject* type, Name name) {
  NameLookups& lookups = g_lookups[static_cast<std::size_t>(name)];
  if ((type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0) {
    const unsigned int version = type->tp_version_tag;
    for (const TypeLookup& entry : lookups.entries) {
      if (entry.type == type && entry.version == version) return entry;
    }
  }
  return type_lookup_miss(type, name, lookups);
}

}  // namespace detail

// The content of obj.<name> when the attribute is a __slots__ member of a
// type with the standard attribute lookup, read straight from its slot
// through a lookup remembered per type: a data descriptor found on the type
// wins over the instance dictionary in the generic lookup, so the slot's
// content is exactly what that lookup would return. Borrowed, and null for
// an attribute that is not such a member or an empty slot (whose
// AttributeError the generic lookup raises).
[[gnu::always_inline]] inline PyObject* slot_value(PyObject* obj, Name name) {
  PyTypeObject* type = Py_TYPE(obj);
  if (type->tp_getattro != PyObject_GenericGetAttr) return nullptr;
  const Py_ssize_t slot = detail::type_lookup(type, name).slot;
  return slot >= 0 ? *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + slot) : nullptr;
}

// obj.<name> as a new reference; null with the lookup's exception set.
[[gnu::always_inline]] inline PyRef attr(PyObject* obj, Name name) {
  if (PyObject* value = slot_value(obj, name)) return PyRef(Py_NewRef(value));
  return detail::generic_attr(obj, name);
}

// An unsigned 64-bit value as to_int<std::uint64_t> reads it: an exact int
// in range is read by its digits (the general path goes through a byte
// array); anything else, and its errors, take the general path.
bool to_u64_value(PyObject* v, Subject s, std::uint64_t& out);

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

// Memory hints for a walk over many objects, issued a few items ahead so
// that the loads of one item overlap the work on the one before. Hints
// only: no Python code runs, no reference is taken, and an address that is
// not an object's costs nothing.
//
// The first lines of `obj` itself.
[[gnu::always_inline]] inline void prefetch_object(const PyObject* obj) {
  const char* p = reinterpret_cast<const char*>(obj);
  for (int line = 0; line < 5; ++line) __builtin_prefetch(p + line * 64);
}
// What the words of `obj` point to (its slots, for an object with
// __slots__), when `obj` is of a fixed size; `obj` itself is read.
void prefetch_referents(const PyObject* obj);

namespace detail {

// An exact list (else an exact tuple) walked by index as its own iterator
// walks it, without making the iterator: the size and items are read again
// before every item, since `each` may run Python code that changes the list.
// `Ahead`: the memory of the next items is hinted ahead of their turn.
template <bool Ahead, class F>
bool for_each_item(PyObject* sequence, bool list, F&& each) {
  const PyRef held(Py_NewRef(sequence));
  for (Py_ssize_t i = 0;; ++i) {
    const Py_ssize_t size = list ? PyList_GET_SIZE(sequence) : PyTuple_GET_SIZE(sequence);
    if (i >= size) return true;
    PyObject* const* items =
        list ? reinterpret_cast<PyListObject*>(sequence)->ob_item : reinterpret_cast<PyTupleObject*>(sequence)->ob_item;
    if constexpr (Ahead) {
      if (i + 3 < size) prefetch_object(items[i + 3]);
      if (i + 2 < size) prefetch_referents(items[i + 2]);
    }
    const PyRef item(Py_NewRef(items[i]));
    if (!each(item.get())) return false;
  }
}

}  // namespace detail

// Calls `each(item)` for every item of an iterable, in order; each item is
// held for the call. An exact list or tuple is walked by index, without
// making its iterator.
template <class F>
bool for_each(PyObject* iterable, F&& each) {
  if (PyList_CheckExact(iterable)) return detail::for_each_item<false>(iterable, true, each);
  if (PyTuple_CheckExact(iterable)) return detail::for_each_item<false>(iterable, false, each);
  PyRef it(PyObject_GetIter(iterable));
  if (!it) return false;
  while (PyRef item{PyIter_Next(it.get())}) {
    if (!each(item.get())) return false;
  }
  return !PyErr_Occurred();
}

// for_each, with the memory of the next items hinted ahead of their turn
// when `iterable` is a list or tuple.
template <class F>
bool for_each_ahead(PyObject* iterable, F&& each) {
  if (PyList_CheckExact(iterable)) return detail::for_each_item<true>(iterable, true, each);
  if (PyTuple_CheckExact(iterable)) return detail::for_each_item<true>(iterable, false, each);
  return for_each(iterable, each);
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
