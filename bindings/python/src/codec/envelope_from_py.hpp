// Conversion of a Python envelope object graph (read by attribute and
// iteration only: dataclasses, named tuples, namespaces all work) into the
// velmor.v1 Envelope. Runs with the interpreter lock held; the result owns
// all its data, so the caller may release the lock afterwards.
#pragma once

#include "support/python.hpp"
#include "velmor/codec/envelope_wire.hpp"
#include "velmor/codec/schema.hpp"
#include "velmor/codec/wire_builder.hpp"

namespace velmor::py {

// Reads spans, then (when `include_snapshots`) state_snapshots, then the
// header. False with the Python exception of the failing read, conversion or
// iteration left set, unchanged; `out` is then unspecified.
bool envelope_to_proto(PyObject* envelope, bool include_snapshots, v1::Envelope& out);

// The same conversion, snapshots included, written straight into the wire
// form: the serialized Envelope that serialize_envelope would make of
// envelope_to_proto's result, byte for byte, with the same reads in the same
// order and the same exception at the first failing one. The builders'
// memory is reused from call to call.
struct EnvelopeWire {
  codec::WireBuilder payload;  // one item's payload, then the header
  codec::EnvelopeWireWriter envelope;
};
bool envelope_to_wire(PyObject* envelope, EnvelopeWire& out);

}  // namespace velmor::py
