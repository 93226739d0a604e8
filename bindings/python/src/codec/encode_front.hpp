// The front half shared by every envelope encoder (encode_envelope_py,
// encode_otlp_traces, encode_otlp_requests): the arguments
// (envelope, pii_mode="off", pii_disabled=[], limits=None) and the
// conversion of the envelope object, both with the interpreter lock held.
//
//   PyObject* bound[4];
//   EncodeFront front;
//   if (!encode_front(params, {args, nargs, kwnames}, bound, /*include_snapshots=*/false, front)) return nullptr;
//   ... then release the lock (GilRelease) for parse_pii_mode, masking and encoding.
#pragma once

#include <string>
#include <vector>

#include "codec/envelope_from_py.hpp"
#include "support/arguments.hpp"
#include "support/python.hpp"
#include "velmor/codec/schema.hpp"
#include "velmor/core/limits.hpp"

namespace velmor::py {

struct EncodeArguments {
  PyObject* envelope = nullptr;  // borrowed from the call
  std::string pii_mode = "off";  // validated later, after the conversion
  std::vector<std::string> pii_disabled;
  Limits limits;
};

// bound[0..3] as bind_fastcall left them (nullptr for an omitted argument).
// False with TypeError set, naming the argument, for a pii_mode that is not a
// str, a pii_disabled that is a str or not a sequence of str, or a limits that
// is neither None nor a Limits.
bool read_encode_arguments(PyObject* const* bound, EncodeArguments& out);

// The call's arguments as METH_FASTCALL | METH_KEYWORDS hands them over.
struct FastcallArgs {
  PyObject* const* args;
  Py_ssize_t nargs;
  PyObject* kwnames;
};

// What the front hands to the rest of an encoder.
struct EncodeFront {
  EncodeArguments arguments;
  v1::Envelope envelope;
};

// Binds the call into `bound` (one slot per parameter) and reads the four
// shared arguments. False with the exception set at the first failure.
inline bool bind_encode_arguments(const Params& params, FastcallArgs call, PyObject** bound, EncodeArguments& out) {
  return bind_fastcall(params, call.args, call.nargs, call.kwnames, bound) && read_encode_arguments(bound, out);
}

// Binds and reads the shared arguments, lets `read_rest(bound)` read any
// further ones, then converts the envelope object. False with the exception
// set at the first failure.
template <class ReadRest>
bool encode_front(const Params& params, FastcallArgs call, PyObject** bound, bool include_snapshots, EncodeFront& out,
                  ReadRest&& read_rest) {
  return bind_encode_arguments(params, call, bound, out.arguments) && read_rest(static_cast<PyObject* const*>(bound)) &&
         envelope_to_proto(out.arguments.envelope, include_snapshots, out.envelope);
}

inline bool encode_front(const Params& params, FastcallArgs call, PyObject** bound, bool include_snapshots,
                         EncodeFront& out) {
  return encode_front(params, call, bound, include_snapshots, out, [](PyObject* const*) { return true; });
}

// Sets ValueError with `text` (an encoder's failure); always returns nullptr.
PyObject* raise_value_error(const std::string& text);

}  // namespace velmor::py
