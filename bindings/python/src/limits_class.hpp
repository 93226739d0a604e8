// The Limits class and the `limits` argument every parser and encoder takes.
#pragma once

#include "support/python.hpp"
#include "velmor/core/limits.hpp"

namespace velmor::py {

// `None` or absent (nullptr) gives the defaults; a Limits instance is copied;
// anything else raises TypeError naming the argument.
bool arg_limits(PyObject* obj, const char* name, Limits& out);

}  // namespace velmor::py
