// Record classes: a core struct exposed as a class of read-only attributes.
// A record is declared by a table, not by code:
//
//   template <> struct RecordSpec<protocol::GrpcMessage> {
//     static constexpr const char* name = "GrpcMessage";
//     static constexpr const char* module = kProtocolModule;
//     static constexpr const char* doc = "Metadata for a single gRPC message (for Python exposure).";
//     static constexpr auto fields = std::to_array<PyGetSetDef>({
//         field<&protocol::GrpcMessage::compressed>("compressed"),
//         field<&protocol::GrpcMessage::length>("length"),
//     });
//   };
//
// A spec may add `static PyObject* construct(PyTypeObject*, PyObject*, PyObject*)`
// to make the class constructible (its doc then starts with the signature).
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "support/convert.hpp"
#include "support/errors.hpp"
#include "support/member_pointer.hpp"
#include "support/py_ref.hpp"
#include "support/type_factory.hpp"

namespace velmor::py {

template <class T>
struct RecordObject {
  PyObject_HEAD T value;
};

template <class T>
const T& record_value(PyObject* self) {
  return reinterpret_cast<RecordObject<T>*>(self)->value;
}

template <auto Member>
PyObject* get_member(PyObject* self, void*) {
  return guarded([&] { return to_py(record_value<ClassOf<Member>>(self).*Member); });
}

// A read-only attribute returning a copy of one member.
template <auto Member>
constexpr PyGetSetDef field(const char* name, const char* doc = nullptr) {
  return {name, &get_member<Member>, nullptr, doc, nullptr};
}

template <class C, PyObject* (*Get)(const C&)>
PyObject* get_computed(PyObject* self, void*) {
  return guarded([&] { return Get(record_value<C>(self)); });
}

// A read-only attribute computed from the whole record.
template <class C, PyObject* (*Get)(const C&)>
constexpr PyGetSetDef computed(const char* name, const char* doc = nullptr) {
  return {name, &get_computed<C, Get>, nullptr, doc, nullptr};
}

// The interned names of a record's fields, in field order; filled when the
// class is made (the interned strs are kept for the process's life).
template <Record T>
std::array<PyObject*, RecordSpec<T>::fields.size()>& field_names() {
  static std::array<PyObject*, RecordSpec<T>::fields.size()> names{};
  return names;
}

// Attribute reads: code that names a field uses the interned name, so a
// pointer comparison finds the field's getter without the type's attribute
// lookup; any other name takes the generic path (which reaches the same
// getters, the class being immutable).
template <Record T>
PyObject* record_getattro(PyObject* self, PyObject* name) {
  const auto& names = field_names<T>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (name == names[i]) return RecordSpec<T>::fields[i].get(self, nullptr);
  }
  return PyObject_GenericGetAttr(self, name);
}

// The class object, created on first need and kept for the process's life.
template <Record T>
PyTypeObject* record_type() {
  using Spec = RecordSpec<T>;
  static PyTypeObject* type = nullptr;
  if (type) return type;
  static auto getset = [] {
    std::array<PyGetSetDef, Spec::fields.size() + 1> defs{};
    for (std::size_t i = 0; i < Spec::fields.size(); ++i) defs[i] = Spec::fields[i];
    return defs;
  }();
  auto& names = field_names<T>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!names[i] && !(names[i] = PyUnicode_InternFromString(Spec::fields[i].name))) return nullptr;
  }
  newfunc construct = &refuse_construction;
  if constexpr (requires { &Spec::construct; }) construct = &Spec::construct;
  type = make_type({Spec::name, Spec::module, Spec::doc, static_cast<int>(sizeof(RecordObject<T>)),
                    &dealloc_holding<RecordObject<T>>, construct, getset.data(), nullptr, &record_getattro<T>});
  return type;
}

// Allocates an instance of `type` (the record class or, in a constructor,
// the class being called) holding `value`.
template <Record T>
PyObject* alloc_record(PyTypeObject* type, T&& value) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  new (&reinterpret_cast<RecordObject<T>*>(self)->value) T(std::move(value));
  return self;
}

template <Record T>
PyObject* new_record(T&& value) {
  PyTypeObject* type = record_type<T>();
  if (!type) return nullptr;
  return alloc_record<T>(type, std::move(value));
}

template <Record T>
PyObject* new_record(const T& value) {
  return new_record(T(value));
}

}  // namespace velmor::py
