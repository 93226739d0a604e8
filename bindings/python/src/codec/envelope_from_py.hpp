// Conversion of a Python envelope object graph (read by attribute and
// iteration only: dataclasses, named tuples, namespaces all work) into the
// velmor.v1 Envelope. Runs with the interpreter lock held; the result owns
// all its data, so the caller may release the lock afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "codec/graph_values.hpp"
#include "codec/interned.hpp"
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

// For readers of the graph into other forms: the reads of envelope_to_proto
// without snapshots, in its order and with its exceptions, with hooks.
//
// Each span object goes to `read_span(context, span)` instead of into an
// item, after `expect(context, n)` when the spans are a list or tuple of n;
// the header is converted into `header`.
struct SpanReader {
  void (*expect)(void* context, std::size_t spans);
  bool (*read_span)(void* context, PyObject* span);
  void* context;
};
bool envelope_spans_and_header(PyObject* envelope, const SpanReader& reader, v1::EnvelopeHeader& header);

// The span's attributes read as span_to_proto reads them, each handed first
// to `take(context, name, value)`: what it takes (yes) it converts itself,
// with the exceptions the conversion would raise (failed); what it leaves
// (no) is converted into `out`.
enum class Taken : std::uint8_t { no, yes, failed };
using TakeAttribute = Taken (*)(void* context, names::Name name, PyObject* value);
bool span_to_proto_taking(PyObject* span, v1::Span& out, TakeAttribute take, void* context);

// The flags of a span's capture-integrity object, read (after its
// limitations) as span_to_proto reads them.
bool integrity_flags_to_proto(PyObject* integrity, v1::CaptureIntegrity& out);

// The facts that the span's `gen_ai`, `agent` or `tool` object (`which`)
// flattens into `extra` entries, as `emit(context, key, value)` calls in
// their order; a value's text views the object its `held` keeps.
using EmitFact = void (*)(void* context, std::string_view key, graph::AnyScalar& value);
bool span_facts(PyObject* object, names::Name which, EmitFact emit, void* context);

}  // namespace velmor::py
