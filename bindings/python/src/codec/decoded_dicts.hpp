// Building the plain dictionaries and lists the decoders return, keyed by the
// interned names: a Dict filled key by key, a list built element by element.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "codec/interned.hpp"
#include "support/ascii_text.hpp"
#include "support/convert.hpp"
#include "support/py_ref.hpp"
#include "support/python.hpp"

namespace velmor::py {

// Decoded strings are valid UTF-8 (the readers check them) and mostly ASCII.
inline PyObject* decoded_text(const std::string& value) { return mostly_ascii_text(value); }

// A dict filled key by key; the first failed conversion poisons it, so the
// decoders read as the tables of keys they implement.
class Dict {
 public:
  Dict() : dict_(PyDict_New()) {}
  // Takes ownership of `start` (a dict to extend, or null after a failure).
  explicit Dict(PyObject* start) : dict_(start) {}

  // Takes ownership of `value` (a new reference, or null after a failure).
  Dict& set(names::Name key, PyObject* value) {
    PyRef owned(value);
    if (dict_ && (!owned || PyDict_SetItem(dict_.get(), names::get(key), owned.get()) < 0)) dict_ = PyRef();
    return *this;
  }
  Dict& set(names::Name key, const std::string& value) { return set(key, decoded_text(value)); }
  Dict& set(names::Name key, float number) { return set(key, PyFloat_FromDouble(static_cast<double>(number))); }
  // bool, integers and bytes, as to_py converts them.
  template <class T>
  Dict& set(names::Name key, const T& value) {
    return set(key, to_py(value));
  }

  PyObject* release() { return dict_.release(); }

 private:
  PyRef dict_;
};

// A list of convert(item) for every item; null with the exception set when a
// conversion fails.
template <class T, class F>
PyObject* list_of(const std::vector<T>& items, F&& convert) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = convert(items[i]);
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

}  // namespace velmor::py
