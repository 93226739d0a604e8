// Conversion of a Python envelope object graph (read by attribute and
// iteration only: dataclasses, named tuples, namespaces all work) into the
// velmor.v1 Envelope. Runs with the interpreter lock held; the result owns
// all its data, so the caller may release the lock afterwards.
#pragma once

#include "support/python.hpp"
#include "velmor/codec/schema.hpp"

namespace velmor::py {

// Reads spans, then (when `include_snapshots`) state_snapshots, then the
// header. False with the Python exception of the failing read, conversion or
// iteration left set, unchanged; `out` is then unspecified.
bool envelope_to_proto(PyObject* envelope, bool include_snapshots, v1::Envelope& out);

}  // namespace velmor::py
