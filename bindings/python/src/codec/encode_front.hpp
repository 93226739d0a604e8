// The front half shared by every envelope encoder (encode_envelope_py,
// encode_otlp_traces, encode_otlp_requests): the arguments
// (envelope, pii_mode="off", pii_disabled=[], limits=None) and the
// conversion of the envelope object, both with the interpreter lock held.
//
//   PyObject* bound[4];
//   EncodeArguments arguments;
//   if (!bind_fastcall(params, args, nargs, kwnames, bound) || !read_encode_arguments(bound, arguments)) return nullptr;
//   v1::Envelope envelope;
//   if (!envelope_to_proto(arguments.envelope, /*include_snapshots=*/false, envelope)) return nullptr;
//   ... then release the lock (GilRelease) for parse_pii_mode, masking and encoding.
#pragma once

#include <string>
#include <vector>

#include "codec/envelope_from_py.hpp"
#include "support/python.hpp"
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

}  // namespace velmor::py
