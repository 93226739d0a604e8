// Http1Parser, RawHttpMessage.
#include "velmor/protocol/http1/stream.hpp"

#include "limits_class.hpp"
#include "registration.hpp"
#include "support/arguments.hpp"
#include "support/module_support.hpp"
#include "support/native_class.hpp"
#include "support/record_type.hpp"

namespace velmor::py {

using protocol::Http1Stream;
using protocol::ParsedHttp;

namespace {

PyObject* message_method(const ParsedHttp& message) { return to_py(message.method()); }
PyObject* message_path(const ParsedHttp& message) { return to_py(message.path()); }

// Built straight from the spans into the kept head: values are decoded here,
// invalid UTF-8 replaced.
PyObject* message_headers(const ParsedHttp& message) {
  const std::size_t count = message.header_count();
  PyRef list(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    PyRef pair(PyTuple_New(2));
    if (!pair) return nullptr;
    PyObject* name = to_py(message.header_name(i));
    if (!name) return nullptr;
    PyTuple_SET_ITEM(pair.get(), 0, name);  // steals
    PyObject* value = to_py(message.header_value(i));
    if (!value) return nullptr;
    PyTuple_SET_ITEM(pair.get(), 1, value);
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair.release());
  }
  return list.release();
}

}  // namespace

template <>
struct RecordSpec<ParsedHttp> {
  static constexpr const char* name = "RawHttpMessage";
  static constexpr const char* module = kProtocolModule;
  static constexpr const char* doc = "A single parsed HTTP message (for Python exposure).";
  static constexpr auto fields = std::to_array<PyGetSetDef>({
      field<&ParsedHttp::is_request>("is_request"),
      computed<ParsedHttp, &message_method>("method"),
      computed<ParsedHttp, &message_path>("path"),
      field<&ParsedHttp::version>("version"),
      field<&ParsedHttp::status>("status"),
      computed<ParsedHttp, &message_headers>("headers"),
      field<&ParsedHttp::body>("body"),
      field<&ParsedHttp::truncated>("truncated"),
      field<&ParsedHttp::header_len>("header_len"),
      field<&ParsedHttp::limitations>(
          "limitations",
          "Capture-limitation markers the parser attached to this message (e.g.\n`body_cap_exceeded`). Without this "
          "the host SDK cannot report that a\nbody was capped, and HTTP/1 would truncate silently while HTTP/2 "
          "does\nnot."),
  });
};

namespace {

// The messages move into their records: a feed's result is not needed again.
PyObject* message_list(std::vector<ParsedHttp>&& messages) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(messages.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    PyObject* item = new_record(std::move(messages[i]));
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);  // steals
  }
  return list.release();
}

PyObject* construct_http1_parser(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr const char* names[] = {"is_request", "limits"};
  static constexpr Params params{"Http1Parser", names, 2, 1};
  PyObject* bound[2] = {nullptr, nullptr};
  bool is_request = false;
  Limits limits;
  if (!bind_tuple(params, args, kwargs, bound) || !arg_bool(bound[0], "is_request", is_request) ||
      !arg_limits(bound[1], "limits", limits)) {
    return nullptr;
  }
  return guarded([&] { return alloc_native<Http1Stream>(type, Http1Stream(is_request, limits)); });
}

PyObject* http1_feed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"data"};
  static constexpr Params params{"feed", names, 1, 1};
  PyObject* bound[1];
  std::string_view data;
  if (!bind_fastcall(params, args, nargs, kwnames, bound) || !arg_bytes(bound[0], "data", data)) return nullptr;
  return with_mut<Http1Stream>(self, [&](Http1Stream& stream) { return message_list(stream.feed(data)); });
}

PyObject* http1_flush_truncated(PyObject* self, PyObject*) {
  return with_mut<Http1Stream>(self, [](Http1Stream& stream) -> PyObject* {
    std::optional<ParsedHttp> message = stream.flush_truncated();
    if (!message) Py_RETURN_NONE;
    return new_record(std::move(*message));
  });
}

PyObject* http1_disabled_reason(PyObject* self, PyObject*) {
  return with_shared<Http1Stream>(self, [](const Http1Stream& stream) { return to_py(stream.disabled_reason()); });
}

PyMethodDef kHttp1ParserMethods[] = {
    {"feed", fastcall(&http1_feed), METH_FASTCALL | METH_KEYWORDS, "feed($self, data)\n--\n\n"},
    {"flush_truncated", &http1_flush_truncated, METH_NOARGS, "flush_truncated($self)\n--\n\n"},
    {"disabled_reason", &http1_disabled_reason, METH_NOARGS,
     "disabled_reason($self)\n--\n\nWhy the parser latched off, if it did. `None` while the stream is\n"
     "still parsing normally."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* http1_parser_type() {
  static PyTypeObject* type = nullptr;
  if (type) return type;
  type = make_type(native_type_def<Http1Stream>(
      "Http1Parser", kProtocolModule,
      "Http1Parser(is_request, limits=None)\n--\n\nIncremental HTTP/1.x parser for one direction of a connection.",
      &construct_http1_parser, kHttp1ParserMethods));
  return type;
}

}  // namespace

bool add_http1(PyObject* protocol) {
  return add_type(protocol, http1_parser_type()) && add_type(protocol, record_type<ParsedHttp>());
}

}  // namespace velmor::py
