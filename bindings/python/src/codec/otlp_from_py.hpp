// The envelope object graph read straight into OTLP span views
// (velmor/codec/otlp/otlp_span_view.hpp), for an export without masking:
// the reads of envelope_to_proto (snapshots excluded) in its order and with
// its exceptions, but ids, texts and payloads are views into the Python
// objects, held until the export is done, instead of copies in structs.
// Only the small nested messages (status, transport, correlation, capture
// integrity) are converted by value. Runs with the interpreter lock held.
#pragma once

#include <vector>

#include "support/py_ref.hpp"
#include "support/python.hpp"
#include "velmor/codec/otlp/otlp_export.hpp"

namespace velmor::py {

struct OtlpGraph {
  otlp::ViewedEnvelope viewed;
  // What the views point into: str and bytes objects, immutable. Released,
  // with the interpreter lock held, once the export is done with them.
  std::vector<PyRef> held;
};

// False with the Python exception of the failing read or conversion left
// set, unchanged; `out` is then unspecified.
bool envelope_to_views(PyObject* envelope, OtlpGraph& out);

}  // namespace velmor::py
