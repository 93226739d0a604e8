// AwsEventStreamParser, AwsEventMessage.
#include "velmor/protocol/aws_event_stream.hpp"

#include <variant>

#include "limits_class.hpp"
#include "registration.hpp"
#include "support/arguments.hpp"
#include "support/convert.hpp"
#include "support/module_support.hpp"
#include "support/native_class.hpp"
#include "support/py_ref.hpp"
#include "support/record_type.hpp"

namespace velmor::py {

using protocol::AwsEventMessage;
using protocol::AwsEventStreamDecoder;
using protocol::AwsHeaderValue;

namespace {

// As botocore gives them: timestamps as integer milliseconds, uuids as 16 bytes.
PyObject* header_value(const AwsHeaderValue& value) {
  // Picks the conversion by the variant's active type at compile time: a timestamp becomes its
  // integer milliseconds, a uuid a bytes object of its size, and any other alternative goes
  // through the matching to_py overload.
  return std::visit(
      [](const auto& v) -> PyObject* {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, protocol::AwsTimestamp>) {
          return to_py(v.milliseconds);
        } else if constexpr (std::is_same_v<V, protocol::AwsUuid>) {
          return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()), static_cast<Py_ssize_t>(v.size()));
        } else {
          return to_py(v);
        }
      },
      value);
}

PyObject* message_headers(const AwsEventMessage& message) {
  // The list is allocated at full length with empty slots, each filled once below. If the function
  // returns early, releasing the list is fine because CPython's list teardown skips empty slots.
  PyRef list(PyList_New(static_cast<Py_ssize_t>(message.headers.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < message.headers.size(); ++i) {
    PyRef name(to_py(message.headers[i].name));
    // `value` is only built when `name` converted, so the single check below catches a failure of
    // either.
    PyRef value(name ? header_value(message.headers[i].value) : nullptr);
    if (!value) return nullptr;
    // PyTuple_Pack takes its own references, so the `name` and `value` PyRefs still drop theirs at
    // the end of the iteration.
    PyObject* pair = PyTuple_Pack(2, name.get(), value.get());
    if (!pair) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);  // steals
  }
  return list.release();
}

PyObject* message_payload(const AwsEventMessage& message) {
  // The payload is copied into a new bytes object, independent of the message's storage.
  return PyBytes_FromStringAndSize(message.payload.data(), static_cast<Py_ssize_t>(message.payload.size()));
}

}  // namespace

template <>
struct RecordSpec<AwsEventMessage> {
  static constexpr const char* name = "AwsEventMessage";
  static constexpr const char* module = kProtocolModule;
  static constexpr const char* doc = "One AWS event-stream message: its headers and payload.";
  static constexpr auto fields = std::to_array<PyGetSetDef>({
      computed<AwsEventMessage, &message_headers>(
          "headers",
          "(name, value) pairs in wire order; values are bool, int, bytes or str\n"
          "(timestamps as integer milliseconds, uuids as 16 bytes)."),
      computed<AwsEventMessage, &message_payload>("payload"),
  });
};

namespace {

// The only argument is an optional `limits`; None or absent gives the defaults. Of the limits,
// only max_stream_buffer_bytes reaches the decoder.
PyObject* construct_parser(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr const char* names[] = {"limits"};
  static constexpr Params params{"AwsEventStreamParser", names, 1, 0};
  PyObject* bound[1] = {nullptr};
  Limits limits;
  if (!bind_tuple(params, args, kwargs, bound) || !arg_limits(bound[0], "limits", limits)) return nullptr;
  return guarded(
      [&] { return alloc_native<AwsEventStreamDecoder>(type, AwsEventStreamDecoder(limits.max_stream_buffer_bytes)); });
}

// `data` must be accepted by arg_bytes. The decoder is borrowed mutably for the feed, and each
// message the feed returns becomes an AwsEventMessage record in the returned list.
PyObject* parser_feed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"data"};
  static constexpr Params params{"feed", names, 1, 1};
  PyObject* bound[1];
  std::string_view data;
  if (!bind_fastcall(params, args, nargs, kwnames, bound) || !arg_bytes(bound[0], "data", data)) return nullptr;
  return with_mut<AwsEventStreamDecoder>(
      self, [&](AwsEventStreamDecoder& decoder) { return record_list(decoder.feed(data)); });
}

// The reason is read through shared access to the decoder, then converted with to_py.
PyObject* parser_disabled_reason(PyObject* self, PyObject*) {
  return with_shared<AwsEventStreamDecoder>(
      self, [](const AwsEventStreamDecoder& decoder) { return to_py(decoder.disabled_reason()); });
}

PyObject* parser_buffered_len(PyObject* self, PyObject*) {
  return with_shared<AwsEventStreamDecoder>(
      self, [](const AwsEventStreamDecoder& decoder) { return to_py(decoder.buffered()); });
}

PyMethodDef kParserMethods[] = {
    {"feed", fastcall(&parser_feed), METH_FASTCALL | METH_KEYWORDS, "feed($self, data)\n--\n\n"},
    {"disabled_reason", &parser_disabled_reason, METH_NOARGS,
     "disabled_reason($self)\n--\n\nWhy the parser latched off, if it did. `None` while the stream is\n"
     "still parsing normally."},
    {"buffered_len", &parser_buffered_len, METH_NOARGS,
     "buffered_len($self)\n--\n\nBytes of an incomplete message currently held."},
    {nullptr, nullptr, 0, nullptr},
};

// The type is built on first use and cached in a function-local static. If make_type fails, the
// cache stays null and a later call tries again.
PyTypeObject* parser_type() {
  static PyTypeObject* type = nullptr;
  if (type) return type;
  type = make_type(native_type_def<AwsEventStreamDecoder>(
      "AwsEventStreamParser", kProtocolModule,
      "AwsEventStreamParser(limits=None)\n--\n\nIncremental AWS event-stream (application/vnd.amazon.eventstream)\n"
      "parser: both CRCs checked, each message at most max_stream_buffer_bytes.",
      &construct_parser, kParserMethods));
  return type;
}

}  // namespace

// Registers the parser and the message record type in the protocol module, stopping at the first
// failure.
bool add_aws_event_stream(PyObject* protocol) {
  return add_type(protocol, parser_type()) && add_type(protocol, record_type<AwsEventMessage>());
}

}  // namespace velmor::py
