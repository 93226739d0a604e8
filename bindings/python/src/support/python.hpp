// The one include of Python.h for the binding.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
