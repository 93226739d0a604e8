// JsonRpcParser, JsonRpcMessage.
#include "velmor/protocol/json_rpc.hpp"

#include "limits_class.hpp"
#include "registration.hpp"
#include "support/arguments.hpp"
#include "support/ascii_text.hpp"
#include "support/module_support.hpp"
#include "support/native_class.hpp"
#include "support/record_type.hpp"

namespace velmor::py {

using protocol::JsonRpcMessage;
using protocol::JsonRpcStream;

namespace {

// Kinds, ids and methods are ASCII nearly always: copied straight into a str.
PyObject* message_kind(const JsonRpcMessage& message) { return ascii_text(protocol::json_rpc_kind_name(message.kind)); }

// Shared by id and method: an absent value reads as None, and a present one, even an empty string,
// reads as a str.
PyObject* optional_text(const std::optional<std::string>& text) {
  if (!text) Py_RETURN_NONE;
  // Text that is not ASCII is decoded as UTF-8 with invalid sequences replaced rather than
  // rejected.
  return mostly_ascii_text(*text);
}

PyObject* message_id(const JsonRpcMessage& message) { return optional_text(message.id); }
PyObject* message_method(const JsonRpcMessage& message) { return optional_text(message.method); }

}  // namespace

template <>
struct RecordSpec<JsonRpcMessage> {
  static constexpr const char* name = "JsonRpcMessage";
  static constexpr const char* module = kProtocolModule;
  static constexpr const char* doc = "A single parsed JSON-RPC message (for Python exposure).";
  // kind, id and method go through the getters above, while params, result and error are read
  // straight from the message.
  static constexpr auto fields = std::to_array<PyGetSetDef>({
      computed<JsonRpcMessage, &message_kind>("kind"),
      computed<JsonRpcMessage, &message_id>("id"),
      computed<JsonRpcMessage, &message_method>("method"),
      field<&JsonRpcMessage::params>("params"),
      field<&JsonRpcMessage::result>("result"),
      field<&JsonRpcMessage::error>("error"),
  });
};

namespace {

PyObject* construct_json_rpc_parser(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr const char* names[] = {"limits"};
  // One parameter, not required; the bound slot starts null so that an omitted limits reaches
  // arg_limits as null.
  static constexpr Params params{"JsonRpcParser", names, 1, 0};
  PyObject* bound[1] = {nullptr};
  Limits limits;
  if (!bind_tuple(params, args, kwargs, bound) || !arg_limits(bound[0], "limits", limits)) return nullptr;
  return guarded([&] { return alloc_native<JsonRpcStream>(type, JsonRpcStream(limits)); });
}

PyObject* json_rpc_feed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"data"};
  static constexpr Params params{"feed", names, 1, 1};
  PyObject* bound[1];
  std::string_view data;
  if (!bind_fastcall(params, args, nargs, kwnames, bound) || !arg_bytes(bound[0], "data", data)) return nullptr;
  // Only complete messages come back, moved into records; bytes after the last newline stay held
  // in the stream and show up in a later feed.
  return with_mut<JsonRpcStream>(self, [&](JsonRpcStream& stream) { return record_list(stream.feed(data)); });
}

PyObject* json_rpc_disabled_reason(PyObject* self, PyObject*) {
  // Read-only access through with_shared: asking for the reason does not change the stream.
  return with_shared<JsonRpcStream>(self, [](const JsonRpcStream& stream) { return to_py(stream.disabled_reason()); });
}

PyObject* json_rpc_buffered_len(PyObject* self, PyObject*) {
  // Like disabled_reason, this only reads the stream, so it may be called at any point between
  // feeds.
  return with_shared<JsonRpcStream>(self, [](const JsonRpcStream& stream) { return to_py(stream.buffered_len()); });
}

// The table ends with the all-null sentinel entry that CPython needs.
PyMethodDef kJsonRpcParserMethods[] = {
    {"feed", fastcall(&json_rpc_feed), METH_FASTCALL | METH_KEYWORDS, "feed($self, data)\n--\n\n"},
    {"disabled_reason", &json_rpc_disabled_reason, METH_NOARGS,
     "disabled_reason($self)\n--\n\nWhy the parser latched off, if it did. `None` while the stream is\n"
     "still parsing normally."},
    {"buffered_len", &json_rpc_buffered_len, METH_NOARGS,
     "buffered_len($self)\n--\n\nBytes currently held awaiting a newline."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* json_rpc_parser_type() {
  static PyTypeObject* type = nullptr;
  // The type is made once and kept in this static; if make_type fails, it stays null and the next
  // call retries.
  if (type) return type;
  type = make_type(native_type_def<JsonRpcStream>(
      "JsonRpcParser", kProtocolModule,
      "JsonRpcParser(limits=None)\n--\n\nIncremental JSON-RPC parser for a one-directional byte stream.",
      &construct_json_rpc_parser, kJsonRpcParserMethods));
  return type;
}

}  // namespace

// Parser type first, then the message record; the chain returns false at the first failure.
bool add_json_rpc(PyObject* protocol) {
  return add_type(protocol, json_rpc_parser_type()) && add_type(protocol, record_type<JsonRpcMessage>());
}

}  // namespace velmor::py
