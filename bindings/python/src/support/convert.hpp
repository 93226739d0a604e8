// Core values to fresh Python objects. Every record attribute read goes
// through to_py, so each read builds a new object from the stored value.
//
//   std::string / std::string_view / const char*  -> str (invalid UTF-8 replaced)
//   Bytes                                          -> bytes
//   bool, integers, double                         -> bool, int, float
//   std::optional<T>                               -> None or T
//   std::vector<T>                                 -> list
//   std::pair / std::tuple                         -> tuple
//   a type with a RecordSpec                       -> a new record object
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "support/py_ref.hpp"
#include "support/python.hpp"
#include "velmor/core/bytes.hpp"

namespace velmor::py {

// Specialised once per core record type exposed to Python (see record_type.hpp).
template <class T>
struct RecordSpec;

template <class T>
concept Record = requires {
  RecordSpec<T>::name;
};

template <Record T>
PyObject* new_record(const T& value);
template <Record T>
PyObject* new_record(T&& value);

// Declarations first, so the container overloads below find every overload.
PyObject* to_py(bool value);
PyObject* to_py(double value);
PyObject* to_py(std::string_view text);
PyObject* to_py(const std::string& text);
PyObject* to_py(const char* text);
PyObject* to_py(const Bytes& bytes);
PyObject* to_py(std::nullopt_t);
template <std::integral T>
requires(!std::same_as<T, bool>) PyObject* to_py(T value);
template <class T>
PyObject* to_py(const std::optional<T>& value);
template <class T>
PyObject* to_py(const std::vector<T>& values);
template <class A, class B>
PyObject* to_py(const std::pair<A, B>& pair);
template <class... Ts>
PyObject* to_py(const std::tuple<Ts...>& tuple);
template <Record T>
PyObject* to_py(const T& record);

inline PyObject* to_py(bool value) { return PyBool_FromLong(value ? 1 : 0); }
inline PyObject* to_py(double value) { return PyFloat_FromDouble(value); }
inline PyObject* to_py(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}
inline PyObject* to_py(const std::string& text) { return to_py(std::string_view(text)); }
inline PyObject* to_py(const char* text) { return to_py(std::string_view(text)); }
inline PyObject* to_py(const Bytes& bytes) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()));
}
inline PyObject* to_py(std::nullopt_t) { Py_RETURN_NONE; }

template <std::integral T>
requires(!std::same_as<T, bool>) PyObject* to_py(T value) {
  if constexpr (std::is_signed_v<T>) {
    return PyLong_FromLongLong(static_cast<long long>(value));
  } else {
    return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value));
  }
}

template <class T>
PyObject* to_py(const std::optional<T>& value) {
  if (!value) Py_RETURN_NONE;
  return to_py(*value);
}

// A new list of `count` items; `make(i)` returns the i-th as a new reference,
// or nullptr with an exception set.
template <class Make>
PyObject* new_list(std::size_t count, Make&& make) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    PyObject* item = make(i);
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);  // steals
  }
  return list.release();
}

// Records moved into new record objects, for results not needed again.
template <Record T>
PyObject* record_list(std::vector<T>&& records) {
  return new_list(records.size(), [&records](std::size_t i) { return new_record(std::move(records[i])); });
}

template <class T>
PyObject* to_py(const std::vector<T>& values) {
  return new_list(values.size(), [&values](std::size_t i) { return to_py(values[i]); });
}

template <class... Ts>
PyObject* to_py(const std::tuple<Ts...>& tuple) {
  PyRef out(PyTuple_New(sizeof...(Ts)));
  if (!out) return nullptr;
  bool ok = true;
  Py_ssize_t i = 0;
  std::apply(
      [&](const auto&... items) {
        ((ok = ok &&
               [&] {
                 PyObject* item = to_py(items);
                 if (!item) return false;
                 PyTuple_SET_ITEM(out.get(), i++, item);
                 return true;
               }()),
         ...);
      },
      tuple);
  return ok ? out.release() : nullptr;
}

template <class A, class B>
PyObject* to_py(const std::pair<A, B>& pair) {
  return to_py(std::tie(pair.first, pair.second));
}

template <Record T>
PyObject* to_py(const T& record) {
  return new_record(record);
}

}  // namespace velmor::py
