// GrpcMessage, GrpcFrames, parse_grpc_frames, grpc_status_name.
#include "velmor/protocol/grpc.hpp"

#include "registration.hpp"
#include "support/arguments.hpp"
#include "support/module_support.hpp"
#include "support/native_class.hpp"
#include "support/record_type.hpp"

namespace velmor::py {

using protocol::GrpcFrames;
using protocol::GrpcMessage;

// A message record carries only its compressed flag and its length, never the payload bytes.
template <>
struct RecordSpec<GrpcMessage> {
  static constexpr const char* name = "GrpcMessage";
  static constexpr const char* module = kProtocolModule;
  static constexpr const char* doc = "Metadata for a single gRPC message (for Python exposure).";
  static constexpr auto fields = std::to_array<PyGetSetDef>({
      field<&GrpcMessage::compressed>("compressed"),
      field<&GrpcMessage::length>("length"),
  });
};

// One GrpcFrames record describes a whole body: its messages field holds the per-message metadata
// and truncated is exposed beside it.
template <>
struct RecordSpec<GrpcFrames> {
  static constexpr const char* name = "GrpcFrames";
  static constexpr const char* module = kProtocolModule;
  static constexpr const char* doc = "gRPC framing result for one direction's body (for Python exposure).";
  static constexpr auto fields = std::to_array<PyGetSetDef>({
      field<&GrpcFrames::messages>("messages"),
      field<&GrpcFrames::truncated>("truncated"),
  });
};

namespace {

PyObject* parse_grpc_frames(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"body"};
  // One parameter, required, which may be passed by position or as the keyword body.
  static constexpr Params params{"parse_grpc_frames", names, 1, 1};
  PyObject* bound[1];
  std::string_view body;
  if (!bind_fastcall(params, args, nargs, kwnames, bound) || !arg_bytes(bound[0], "body", body)) return nullptr;
  // There is no None case here: every call whose argument binds yields a GrpcFrames record, even
  // for a body with no frames.
  return guarded([&] { return new_record(protocol::parse_grpc_frames(body)); });
}

PyObject* grpc_status_name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"code"};
  static constexpr Params params{"grpc_status_name", names, 1, 1};
  PyObject* bound[1];
  std::int32_t code = 0;
  // arg_int converts the Python argument into the std::int32_t local; if it fails, nullptr is
  // returned with its error.
  if (!bind_fastcall(params, args, nargs, kwnames, bound) || !arg_int(bound[0], "code", code)) return nullptr;
  // The name lookup result goes straight through to_py; no record is built for a status.
  return to_py(protocol::grpc_status_name(code));
}

// Both docstrings hold only the text signature, which CPython reads from the part before the "--"
// line.
PyMethodDef kParseGrpcFramesDef = {"parse_grpc_frames", fastcall(&parse_grpc_frames), METH_FASTCALL | METH_KEYWORDS,
                                   "parse_grpc_frames(body)\n--\n\n"};
PyMethodDef kGrpcStatusNameDef = {"grpc_status_name", fastcall(&grpc_status_name), METH_FASTCALL | METH_KEYWORDS,
                                  "grpc_status_name(code)\n--\n\n"};

}  // namespace

// Two record types, then two functions; the && chain returns false at the first registration that
// fails.
bool add_grpc(PyObject* protocol) {
  return add_type(protocol, record_type<GrpcMessage>()) && add_type(protocol, record_type<GrpcFrames>()) &&
         add_function(protocol, &kParseGrpcFramesDef) && add_function(protocol, &kGrpcStatusNameDef);
}

}  // namespace velmor::py
