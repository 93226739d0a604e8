// Names and small helpers shared by every registration function.
#pragma once

#include "support/python.hpp"

namespace velmor::py {

inline constexpr const char* kTopModule = "velmor_sdk._velmor_native";
inline constexpr const char* kProtocolModule = "velmor_sdk._velmor_native.protocol";
inline constexpr const char* kCodecModule = "velmor_sdk._velmor_native.codec";

// Adds a class object under its own name; takes no reference.
bool add_type(PyObject* module, PyTypeObject* type);

// Adds a module-level function; `def` must have static storage duration.
bool add_function(PyObject* module, PyMethodDef* def);

}  // namespace velmor::py
