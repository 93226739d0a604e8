// Heap types from specs, all made the same way: no subclassing, no instance
// dictionary, no weak references, immutable class attributes, `__name__` the
// bare class name and `__module__` the sub-module the class is registered in.
#pragma once

#include <memory>

#include "support/python.hpp"

namespace velmor::py {

struct TypeDef {
  const char* name;    // bare class name, no module prefix
  const char* module;  // __module__
  const char* doc;     // may start with "Name(signature)\n--\n\n"
  int basicsize;
  destructor dealloc;
  newfunc new_fn;                   // constructor, or one that refuses construction
  PyGetSetDef* getset;              // null-terminated, may be null
  PyMethodDef* methods;             // null-terminated, may be null
  getattrofunc getattro = nullptr;  // the generic lookup when null
};

// tp_dealloc of an instance struct `Object` whose member `value` is a C++
// object: destroys it, frees the instance and drops the heap type's reference.
template <class Object>
void dealloc_holding(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  std::destroy_at(&reinterpret_cast<Object*>(self)->value);
  type->tp_free(self);
  Py_DECREF(type);
}

// Returns a new reference, or nullptr with an exception set.
PyTypeObject* make_type(const TypeDef& def);

// tp_new for record classes: "No constructor defined for <name>".
PyObject* refuse_construction(PyTypeObject* type, PyObject* args, PyObject* kwargs);

}  // namespace velmor::py
