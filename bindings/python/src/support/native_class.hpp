// Stateful classes (the parsers): a core object plus a borrow flag. Methods
// borrow the object exclusively (with_mut) or shared (with_shared); a
// conflicting call raises RuntimeError("Already borrowed" / "Already
// mutably borrowed") instead of touching the object.
#pragma once

#include <memory>
#include <utility>

#include "support/errors.hpp"
#include "support/type_factory.hpp"

namespace velmor::py {

template <class T>
struct NativeObject {
  PyObject_HEAD Py_ssize_t borrow;  // 0 free, > 0 shared readers, -1 exclusive
  T value;
};

// Builds the instance for a constructor (tp_new) once the core object exists.
template <class T>
PyObject* alloc_native(PyTypeObject* type, T&& value) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  auto* obj = reinterpret_cast<NativeObject<T>*>(self);
  obj->borrow = 0;
  new (&obj->value) T(std::move(value));
  return self;
}

template <class T>
TypeDef native_type_def(const char* name, const char* module, const char* doc, newfunc constructor,
                        PyMethodDef* methods) {
  return {name,        module,  doc,    static_cast<int>(sizeof(NativeObject<T>)), &dealloc_holding<NativeObject<T>>,
          constructor, nullptr, methods};
}

template <class T, class F>
PyObject* with_mut(PyObject* self, F&& body) {
  auto* obj = reinterpret_cast<NativeObject<T>*>(self);
  if (obj->borrow != 0) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return nullptr;
  }
  obj->borrow = -1;
  PyObject* result = guarded([&] { return body(obj->value); });
  obj->borrow = 0;
  return result;
}

template <class T, class F>
PyObject* with_shared(PyObject* self, F&& body) {
  auto* obj = reinterpret_cast<NativeObject<T>*>(self);
  if (obj->borrow < 0) {
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    return nullptr;
  }
  ++obj->borrow;
  PyObject* result = guarded([&] { return body(std::as_const(obj->value)); });
  --obj->borrow;
  return result;
}

// Casts a METH_FASTCALL | METH_KEYWORDS implementation for a PyMethodDef.
template <class F>
PyCFunction fastcall(F* fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn));
}

// Releases the interpreter lock for the scope (core work on owned data only).
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;
  ~GilRelease() { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* state_;
};

}  // namespace velmor::py
