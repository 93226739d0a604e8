/*
 * Builds heap classes from a TypeDef by turning its non-null members into spec slots, and supplies
 * the constructor that refuses instantiation.
 */
#include "support/type_factory.hpp"

#include <string>
#include <vector>

#include "support/py_ref.hpp"

namespace velmor::py {

PyTypeObject* make_type(const TypeDef& def) {
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(def.dealloc)});
  slots.push_back({Py_tp_new, reinterpret_cast<void*>(def.new_fn)});
  // Optional slots are added only when set, so a null member keeps the interpreter's default; the
  // zero entry ends the list.
  if (def.doc) slots.push_back({Py_tp_doc, const_cast<char*>(def.doc)});
  if (def.getset) slots.push_back({Py_tp_getset, def.getset});
  if (def.methods) slots.push_back({Py_tp_methods, def.methods});
  if (def.getattro) slots.push_back({Py_tp_getattro, reinterpret_cast<void*>(def.getattro)});
  slots.push_back({0, nullptr});

  // A dotted spec name gives the class its __module__ (the bare part becomes
  // __name__); without one the interpreter warns about a missing __module__.
  const std::string qualified = std::string(def.module) + "." + def.name;
  PyType_Spec spec{};
  spec.name = qualified.c_str();
  spec.basicsize = def.basicsize;
  spec.itemsize = 0;
  // Leaving out Py_TPFLAGS_BASETYPE forbids subclassing, and the immutable flag stops class
  // attributes being reassigned.
  spec.flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  spec.slots = slots.data();

  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

// Installed as tp_new, so calling the class raises TypeError naming it.
PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) {
  PyRef name(PyType_GetName(type));
  if (!name) return nullptr;
  PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name.get());
  return nullptr;
}

}  // namespace velmor::py
