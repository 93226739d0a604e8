// Http2Parser, Http2Transaction.
#include "velmor/protocol/http2/connection.hpp"

#include "limits_class.hpp"
#include "registration.hpp"
#include "support/arguments.hpp"
#include "support/module_support.hpp"
#include "support/native_class.hpp"
#include "support/record_type.hpp"

namespace velmor::py {

using protocol::Http2Connection;
using protocol::Http2FeedResult;
using protocol::Http2Transaction;

template <>
struct RecordSpec<Http2Transaction> {
  static constexpr const char* name = "Http2Transaction";
  static constexpr const char* module = kProtocolModule;
  static constexpr const char* doc = "A completed HTTP/2 transaction (for Python exposure).";
  // Unlike RawHttpMessage, both bodies and the gRPC status fields are plain members read directly
  // from the transaction.
  static constexpr auto fields = std::to_array<PyGetSetDef>({
      field<&Http2Transaction::stream_id>("stream_id"),
      field<&Http2Transaction::method>("method"),
      field<&Http2Transaction::path>("path"),
      field<&Http2Transaction::status>("status"),
      field<&Http2Transaction::request_body>("request_body"),
      field<&Http2Transaction::response_body>("response_body"),
      field<&Http2Transaction::truncated>("truncated"),
      field<&Http2Transaction::content_type>("content_type"),
      field<&Http2Transaction::grpc_status>("grpc_status"),
      field<&Http2Transaction::grpc_message>("grpc_message"),
  });
};

namespace {

PyObject* construct_http2_parser(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr const char* names[] = {"limits"};
  // One parameter, not required; the bound slot starts null so that an omitted limits reaches
  // arg_limits as null.
  static constexpr Params params{"Http2Parser", names, 1, 0};
  PyObject* bound[1] = {nullptr};
  Limits limits;
  if (!bind_tuple(params, args, kwargs, bound) || !arg_limits(bound[0], "limits", limits)) return nullptr;
  return guarded([&] { return alloc_native<Http2Connection>(type, Http2Connection(limits)); });
}

// (ended request stream ids, completed transactions); the transactions are
// moved into their records rather than copied.
PyObject* feed_result(Http2FeedResult&& result) {
  // ended_requests is converted as a whole by to_py; a null result means that conversion failed
  // and its error is set.
  PyRef ended(to_py(result.ended_requests));
  if (!ended) return nullptr;
  PyRef transactions(record_list(std::move(result.transactions)));
  // If building the records fails, ended is released by its PyRef before nullptr is returned.
  if (!transactions) return nullptr;
  // PyTuple_Pack takes its own references, so when both PyRefs drop theirs on return the tuple is
  // the only holder of the two parts.
  return PyTuple_Pack(2, ended.get(), transactions.get());
}

PyObject* http2_feed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"from_client", "data"};
  static constexpr Params params{"feed", names, 2, 2};
  PyObject* bound[2];
  bool from_client = false;
  std::string_view data;
  if (!bind_fastcall(params, args, nargs, kwnames, bound) || !arg_bool(bound[0], "from_client", from_client) ||
      !arg_bytes(bound[1], "data", data)) {
    return nullptr;
  }
  // Every feed returns the 2-tuple, even when this data ended no request and completed no
  // transaction.
  return with_mut<Http2Connection>(
      self, [&](Http2Connection& connection) { return feed_result(connection.feed(from_client, data)); });
}

// The table ends with the all-null sentinel entry that CPython needs.
PyMethodDef kHttp2ParserMethods[] = {
    {"feed", fastcall(&http2_feed), METH_FASTCALL | METH_KEYWORDS, "feed($self, from_client, data)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* http2_parser_type() {
  static PyTypeObject* type = nullptr;
  // The type is made once and cached; a failed make_type leaves it null, so the next call retries.
  if (type) return type;
  type = make_type(native_type_def<Http2Connection>(
      "Http2Parser", kProtocolModule, "Http2Parser(limits=None)\n--\n\nIncremental parser for a single h2 connection.",
      &construct_http2_parser, kHttp2ParserMethods));
  return type;
}

}  // namespace

// Parser type first, then the transaction record; the chain returns false at the first failure.
bool add_http2(PyObject* protocol) {
  return add_type(protocol, http2_parser_type()) && add_type(protocol, record_type<Http2Transaction>());
}

}  // namespace velmor::py
