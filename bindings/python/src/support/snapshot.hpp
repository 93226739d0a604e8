// Immutable copies of what a conversion reads, so that Python code run in
// the middle of it (an item's __index__, a finaliser, another thread let in
// by either) cannot shrink, grow or replace it underneath the reader.
#pragma once

#include "support/py_ref.hpp"
#include "support/python.hpp"

namespace velmor::py {

// The items of a sequence as a tuple that owns them: a tuple as it is, a list
// copied, anything else read through iteration (as PySequence_Fast would).
// Index the result with PyTuple_GET_ITEM up to its own size. Null with the
// exception set when iteration fails.
inline PyRef sequence_snapshot(PyObject* sequence) { return PyRef(PySequence_Tuple(sequence)); }

}  // namespace velmor::py
