// Http1Parser, RawHttpMessage, Http1Connection, Http1Exchange.
#include "velmor/protocol/http1/connection.hpp"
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
using protocol::Http1Connection;
using protocol::Http1Exchange;
using protocol::Http1Stream;
using protocol::ParsedHttp;

namespace {

// A completed message is sealed before Python sees it.
void seal(ParsedHttp& message) { message.body.shrink_to_fit(); }

// Every read hands out a new bytes object, as for every other record value
// (two reads are equal but distinct); the body stays owned by the message.
PyObject* message_body(const ParsedHttp& message) {
  const std::string_view body = message.body.view();
  // The bytes object copies the viewed data, so it stays valid after the message or its record is
  // gone; on allocation failure nullptr goes back to the getter.
  return PyBytes_FromStringAndSize(body.data(), static_cast<Py_ssize_t>(body.size()));
}

// Text from raw head bytes: ASCII is copied straight in, anything else is
// decoded as UTF-8 with invalid sequences replaced.
PyObject* head_text(std::string_view bytes) { return mostly_ascii_text(bytes); }

// Header names and methods (never values: they may be credentials).
using TokenCache = AsciiNameCache;

// A function-local static: built on first use and shared by every method and header-name lookup
// across all messages.
TokenCache& token_cache() {
  static TokenCache cache;  // lives as long as the class objects
  return cache;
}

PyObject* message_method(const ParsedHttp& message) {
  const auto method = message.method();
  // A message without a method, as method() reports it, reads as None.
  if (!method) Py_RETURN_NONE;
  // get returns a new reference: here it goes back to the getter, while in message_headers it is
  // handed to a tuple slot.
  return token_cache().get(*method);
}

PyObject* message_path(const ParsedHttp& message) {
  const auto path = message.path();
  if (!path) Py_RETURN_NONE;
  // Paths are not cached: each read decodes the path bytes afresh.
  return head_text(*path);
}

// Built straight from the spans into the kept head.
PyObject* message_headers(const ParsedHttp& message) {
  const std::size_t count = message.header_count();
  // The list is preallocated to count slots and filled by index, so every slot is set before it is
  // handed out.
  PyRef list(PyList_New(static_cast<Py_ssize_t>(count)));
  // PyRef owns the list: each early return below drops it, and with it the pairs already stored.
  if (!list) return nullptr;
  TokenCache& names = token_cache();
  for (std::size_t i = 0; i < count; ++i) {
    PyRef pair(PyTuple_New(2));
    // On any failure below, PyRef frees the partly filled pair; the list's unfilled slots are
    // still NULL, which list deallocation accepts.
    if (!pair) return nullptr;
    PyObject* name = names.get(message.header_name(i));
    if (!name) return nullptr;
    PyTuple_SET_ITEM(pair.get(), 0, name);  // steals
    PyObject* value = head_text(message.header_value(i));
    // If decoding the value fails, the pair already holds the name in slot 0, and both go when
    // PyRef drops the pair.
    if (!value) return nullptr;
    PyTuple_SET_ITEM(pair.get(), 1, value);
    // A pair of strings can never be part of a cycle: keep it out of the
    // collector's way, as the interpreter does with such tuples itself.
    PyObject_GC_UnTrack(pair.get());
    // release hands the pair's only reference to the list slot, which steals it.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair.release());
  }
  // Ownership of the finished list passes to the caller.
  return list.release();
}

}  // namespace

template <>
struct RecordSpec<ParsedHttp> {
  static constexpr const char* name = "RawHttpMessage";
  static constexpr const char* module = kProtocolModule;
  static constexpr const char* doc = "A single parsed HTTP message (for Python exposure).";
  // headers and body are computed, so each read builds new objects from the message; limitations
  // also carries its own attribute docstring as the second argument.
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

// An exchange holds its messages; every read hands out new records of copies.
PyObject* exchange_request(const Http1Exchange& exchange) { return new_record(exchange.request.copy()); }

PyObject* exchange_response(const Http1Exchange& exchange) {
  // A request still waiting for its response reads response as None.
  if (!exchange.response) Py_RETURN_NONE;
  return new_record(exchange.response->copy());
}

PyObject* exchange_interim(const Http1Exchange& exchange) {
  // Each interim message is copied into its own record, in stored order.
  return new_list(exchange.interim.size(), [&](std::size_t i) { return new_record(exchange.interim[i].copy()); });
}

}  // namespace

template <>
struct RecordSpec<Http1Exchange> {
  static constexpr const char* name = "Http1Exchange";
  static constexpr const char* module = kProtocolModule;
  static constexpr const char* doc = "A request and its response on one HTTP/1.x connection (for Python exposure).";
  // request, response and interim are computed, so every read copies the stored messages into new
  // records; upgraded is read directly.
  static constexpr auto fields = std::to_array<PyGetSetDef>({
      computed<Http1Exchange, &exchange_request>("request"),
      computed<Http1Exchange, &exchange_response>("response"),
      computed<Http1Exchange, &exchange_interim>("interim"),
      field<&Http1Exchange::upgraded>("upgraded"),
  });
};

namespace {

// Each message moves into its record as it completes. Should building one
// fail, the parser still consumes the rest of the feed (its state stays
// whole) and the call raises.
PyObject* feed_into_list(Http1Stream& stream, std::string_view data) {
  // A feed that completes no message returns this empty list.
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  bool failed = false;
  auto sink = [&](ParsedHttp&& message) {
    // Once a record has failed, later messages are dropped: the call will raise and the list is
    // discarded anyway.
    if (failed) return;
    // Sealing before the move trims the body's spare capacity, so the record keeps only what the
    // body uses.
    seal(message);
    PyRef item(new_record(std::move(message)));
    // Either a failed record build or a failed append sets the flag; PyList_Append does not steal,
    // so item's PyRef drops its own reference when the lambda returns.
    failed = !item || PyList_Append(list.get(), item.get()) < 0;
  };
  stream.feed(data, sink);
  // On failure the list, with any records already appended, is freed by its PyRef and nullptr
  // carries the error up.
  return failed ? nullptr : list.release();
}

PyObject* construct_http1_parser(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr const char* names[] = {"is_request", "limits"};
  // Two parameters, one required: is_request must be given, and limits may be left out.
  static constexpr Params params{"Http1Parser", names, 2, 1};
  // The slots start null so an omitted limits stays null when it reaches arg_limits.
  PyObject* bound[2] = {nullptr, nullptr};
  bool is_request = false;
  Limits limits;
  if (!bind_tuple(params, args, kwargs, bound) || !arg_bool(bound[0], "is_request", is_request) ||
      !arg_limits(bound[1], "limits", limits)) {
    return nullptr;
  }
  // The stream is built from the bound arguments and then handed to alloc_native, which creates
  // the object of the given type around it.
  return guarded([&] { return alloc_native<Http1Stream>(type, Http1Stream(is_request, limits)); });
}

PyObject* http1_feed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"data"};
  static constexpr Params params{"feed", names, 1, 1};
  PyObject* bound[1];
  std::string_view data;
  if (!bind_fastcall(params, args, nargs, kwnames, bound) || !arg_bytes(bound[0], "data", data)) return nullptr;
  // feed, flush_truncated and expect_response_to get mutable access through with_mut, while
  // disabled_reason reads through with_shared.
  return with_mut<Http1Stream>(self, [&](Http1Stream& stream) { return feed_into_list(stream, data); });
}

PyObject* http1_flush_truncated(PyObject* self, PyObject*) {
  return with_mut<Http1Stream>(self, [](Http1Stream& stream) -> PyObject* {
    // The partly read message, if there is one, is sealed and moved into a record exactly as
    // complete messages are.
    std::optional<ParsedHttp> message = stream.flush_truncated();
    if (!message) Py_RETURN_NONE;
    seal(*message);
    return new_record(std::move(*message));
  });
}

PyObject* http1_disabled_reason(PyObject* self, PyObject*) {
  return with_shared<Http1Stream>(self, [](const Http1Stream& stream) { return to_py(stream.disabled_reason()); });
}

PyObject* http1_expect_response_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"method"};
  static constexpr Params params{"expect_response_to", names, 1, 1};
  PyObject* bound[1];
  std::string_view method;
  // The method is taken as str via arg_str, unlike data, which must be bytes.
  if (!bind_fastcall(params, args, nargs, kwnames, bound) || !arg_str(bound[0], "method", method)) return nullptr;
  return with_mut<Http1Stream>(self, [&](Http1Stream& stream) -> PyObject* {
    // Only a response-direction parser accepts queued methods; a request-direction one raises
    // ValueError and its queue is left untouched.
    if (stream.is_request()) {
      PyErr_SetString(PyExc_ValueError, "expect_response_to() needs a response-direction parser");
      return nullptr;
    }
    // A full queue latches the parser off; traffic never raises.
    stream.expect_response_to(protocol::request_kind(method));
    // Success returns None; the queued method only affects later feed calls.
    Py_RETURN_NONE;
  });
}

// The table ends with the all-null sentinel entry that CPython needs to find its end.
PyMethodDef kHttp1ParserMethods[] = {
    {"feed", fastcall(&http1_feed), METH_FASTCALL | METH_KEYWORDS, "feed($self, data)\n--\n\n"},
    {"flush_truncated", &http1_flush_truncated, METH_NOARGS, "flush_truncated($self)\n--\n\n"},
    {"disabled_reason", &http1_disabled_reason, METH_NOARGS,
     "disabled_reason($self)\n--\n\nWhy the parser latched off, if it did. `None` while the stream is\n"
     "still parsing normally."},
    {"expect_response_to", fastcall(&http1_expect_response_to), METH_FASTCALL | METH_KEYWORDS,
     "expect_response_to($self, method)\n--\n\nResponse direction: queue the method of the next request sent on the\n"
     "connection. A response to HEAD, and a 2xx response to CONNECT, has no\nbody; 1xx responses other than 101 "
     "take no method."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* http1_parser_type() {
  // The type is made once and kept in this static; if make_type fails, type stays null and the
  // next call tries again.
  static PyTypeObject* type = nullptr;
  if (type) return type;
  type = make_type(native_type_def<Http1Stream>(
      "Http1Parser", kProtocolModule,
      "Http1Parser(is_request, limits=None)\n--\n\nIncremental HTTP/1.x parser for one direction of a connection.",
      &construct_http1_parser, kHttp1ParserMethods));
  return type;
}

PyObject* exchange_list(std::vector<Http1Exchange>&& exchanges) {
  // Every message of every exchange, whether request, response or interim, is sealed before
  // record_list moves the exchanges into records.
  for (Http1Exchange& exchange : exchanges) {
    seal(exchange.request);
    if (exchange.response) seal(*exchange.response);
    for (ParsedHttp& interim : exchange.interim) seal(interim);
  }
  return record_list(std::move(exchanges));
}

PyObject* construct_http1_connection(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr const char* names[] = {"limits"};
  // One parameter, not required: limits may be left out entirely.
  static constexpr Params params{"Http1Connection", names, 1, 0};
  PyObject* bound[1] = {nullptr};
  Limits limits;
  if (!bind_tuple(params, args, kwargs, bound) || !arg_limits(bound[0], "limits", limits)) return nullptr;
  return guarded([&] { return alloc_native<Http1Connection>(type, Http1Connection(limits)); });
}

PyObject* connection_feed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"from_client", "data"};
  static constexpr Params params{"feed", names, 2, 2};
  PyObject* bound[2];
  bool from_client = false;
  std::string_view data;
  if (!bind_fastcall(params, args, nargs, kwnames, bound) || !arg_bool(bound[0], "from_client", from_client) ||
      !arg_bytes(bound[1], "data", data)) {
    return nullptr;
  }
  // from_client picks the direction the bytes came from; the exchanges this data completed come
  // back as a list.
  return with_mut<Http1Connection>(
      self, [&](Http1Connection& connection) { return exchange_list(connection.feed(from_client, data)); });
}

PyObject* connection_take_upgraded(PyObject* self, PyObject*) {
  return with_mut<Http1Connection>(self, [](Http1Connection& connection) { return to_py(connection.take_upgraded()); });
}

PyObject* connection_close(PyObject* self, PyObject*) {
  // The exchanges left at close are sealed and turned into records by the same path as those from
  // feed.
  return with_mut<Http1Connection>(self, [](Http1Connection& connection) { return exchange_list(connection.close()); });
}

PyObject* connection_disabled_reason(PyObject* self, PyObject*) {
  return with_shared<Http1Connection>(
      self, [](const Http1Connection& connection) { return to_py(connection.disabled_reason()); });
}

PyMethodDef kHttp1ConnectionMethods[] = {
    {"feed", fastcall(&connection_feed), METH_FASTCALL | METH_KEYWORDS, "feed($self, from_client, data)\n--\n\n"},
    {"take_upgraded", &connection_take_upgraded, METH_NOARGS,
     "take_upgraded($self)\n--\n\nAfter a switch of protocols, the bytes of each direction that followed\n"
     "the heads, as (client_bytes, server_bytes), since the last call. `None`\nbefore a switch."},
    {"close", &connection_close, METH_NOARGS,
     "close($self)\n--\n\nAt connection close: the response still being read (flagged truncated)\n"
     "and every request left without a response."},
    {"disabled_reason", &connection_disabled_reason, METH_NOARGS,
     "disabled_reason($self)\n--\n\nWhy the connection stopped reading, if it did. `None` while it is still\n"
     "parsing normally."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* http1_connection_type() {
  static PyTypeObject* type = nullptr;
  if (type) return type;
  type = make_type(native_type_def<Http1Connection>(
      "Http1Connection", kProtocolModule,
      "Http1Connection(limits=None)\n--\n\nIncremental HTTP/1.x parser for both directions of one connection.",
      &construct_http1_connection, kHttp1ConnectionMethods));
  return type;
}

}  // namespace

// Registration order: parser, message record, connection, exchange record; the chain returns false
// at the first failure.
bool add_http1(PyObject* protocol) {
  return add_type(protocol, http1_parser_type()) && add_type(protocol, record_type<ParsedHttp>()) &&
         add_type(protocol, http1_connection_type()) && add_type(protocol, record_type<Http1Exchange>());
}

}  // namespace velmor::py
