#include "support/type_factory.hpp"

#include <vector>

#include "support/py_ref.hpp"

namespace velmor::py {

PyTypeObject* make_type(const TypeDef& def) {
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(def.dealloc)});
  slots.push_back({Py_tp_new, reinterpret_cast<void*>(def.new_fn)});
  if (def.doc) slots.push_back({Py_tp_doc, const_cast<char*>(def.doc)});
  if (def.getset) slots.push_back({Py_tp_getset, def.getset});
  if (def.methods) slots.push_back({Py_tp_methods, def.methods});
  slots.push_back({0, nullptr});

  PyType_Spec spec{};
  spec.name = def.name;
  spec.basicsize = def.basicsize;
  spec.itemsize = 0;
  spec.flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  spec.slots = slots.data();

  PyRef type(PyType_FromSpec(&spec));
  if (!type) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(type.get());
  // The spec name carries no dots, so __module__ is set here, before anyone
  // can see the class.
  PyRef module(PyUnicode_FromString(def.module));
  if (!module || PyDict_SetItemString(tp->tp_dict, "__module__", module.get()) < 0) return nullptr;
  PyType_Modified(tp);
  return reinterpret_cast<PyTypeObject*>(type.release());
}

PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) {
  PyRef name(PyType_GetName(type));
  if (!name) return nullptr;
  PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name.get());
  return nullptr;
}

}  // namespace velmor::py
