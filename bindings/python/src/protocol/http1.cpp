// Http1Parser, RawHttpMessage.
#include "velmor/protocol/http1/stream.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "limits_class.hpp"
#include "registration.hpp"
#include "support/arguments.hpp"
#include "support/ascii_text.hpp"
#include "support/module_support.hpp"
#include "support/native_class.hpp"
#include "support/record_type.hpp"

namespace velmor::py {

using protocol::BodyBuffer;
using protocol::Http1Stream;
using protocol::ParsedHttp;

namespace {

// A completed message is sealed before Python sees it.
void seal(ParsedHttp& message) { message.body.shrink_to_fit(); }

// Every read hands out a new bytes object, as for every other record value
// (two reads are equal but distinct); the body stays owned by the message.
PyObject* message_body(const ParsedHttp& message) {
  const std::string_view body = message.body.view();
  return PyBytes_FromStringAndSize(body.data(), static_cast<Py_ssize_t>(body.size()));
}

// Text from raw head bytes: ASCII is copied straight in, anything else is
// decoded as UTF-8 with invalid sequences replaced.
PyObject* head_text(std::string_view bytes) { return mostly_ascii_text(bytes); }

// Header names and methods (never values: they may be credentials).
using TokenCache = AsciiNameCache;

TokenCache& token_cache() {
  static TokenCache cache;  // lives as long as the class objects
  return cache;
}

PyObject* message_method(const ParsedHttp& message) {
  const auto method = message.method();
  if (!method) Py_RETURN_NONE;
  return token_cache().get(*method);
}

PyObject* message_path(const ParsedHttp& message) {
  const auto path = message.path();
  if (!path) Py_RETURN_NONE;
  return head_text(*path);
}

// Built straight from the spans into the kept head.
PyObject* message_headers(const ParsedHttp& message) {
  const std::size_t count = message.header_count();
  PyRef list(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!list) return nullptr;
  TokenCache& names = token_cache();
  for (std::size_t i = 0; i < count; ++i) {
    PyRef pair(PyTuple_New(2));
    if (!pair) return nullptr;
    PyObject* name = names.get(message.header_name(i));
    if (!name) return nullptr;
    PyTuple_SET_ITEM(pair.get(), 0, name);  // steals
    PyObject* value = head_text(message.header_value(i));
    if (!value) return nullptr;
    PyTuple_SET_ITEM(pair.get(), 1, value);
    // A pair of strings can never be part of a cycle: keep it out of the
    // collector's way, as the interpreter does with such tuples itself.
    PyObject_GC_UnTrack(pair.get());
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
      computed<ParsedHttp, &message_body>("body"),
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

// Each message moves into its record as it completes. Should building one
// fail, the parser still consumes the rest of the feed (its state stays
// whole) and the call raises.
PyObject* feed_into_list(Http1Stream& stream, std::string_view data) {
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  bool failed = false;
  auto sink = [&](ParsedHttp&& message) {
    if (failed) return;
    seal(message);
    PyRef item(new_record(std::move(message)));
    failed = !item || PyList_Append(list.get(), item.get()) < 0;
  };
  stream.feed(data, sink);
  return failed ? nullptr : list.release();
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
  return with_mut<Http1Stream>(self, [&](Http1Stream& stream) { return feed_into_list(stream, data); });
}

PyObject* http1_flush_truncated(PyObject* self, PyObject*) {
  return with_mut<Http1Stream>(self, [](Http1Stream& stream) -> PyObject* {
    std::optional<ParsedHttp> message = stream.flush_truncated();
    if (!message) Py_RETURN_NONE;
    seal(*message);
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
