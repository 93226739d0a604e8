/*
 * Registers classes and module-level functions on a module, returning false with the Python
 * exception set when any step fails.
 */
#include "support/module_support.hpp"

#include "support/py_ref.hpp"

namespace velmor::py {

bool add_type(PyObject* module, PyTypeObject* type) {
  if (!type) return false;
  PyRef name(PyType_GetName(type));
  if (!name) return false;
  return PyObject_SetAttr(module, name.get(), reinterpret_cast<PyObject*>(type)) == 0;
}

bool add_function(PyObject* module, PyMethodDef* def) {
  PyRef module_name(PyModule_GetNameObject(module));
  if (!module_name) return false;
  // The module's name object becomes the function's __module__, and a null self means the function
  // receives no bound object.
  PyRef function(PyCFunction_NewEx(def, nullptr, module_name.get()));
  if (!function) return false;
  return PyModule_AddObjectRef(module, def->ml_name, function.get()) == 0;
}

}  // namespace velmor::py
