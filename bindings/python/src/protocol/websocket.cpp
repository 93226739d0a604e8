// WsParser, WsFeedResult, WsFrame.
#include "velmor/protocol/websocket.hpp"

#include "limits_class.hpp"
#include "registration.hpp"
#include "support/arguments.hpp"
#include "support/module_support.hpp"
#include "support/native_class.hpp"
#include "support/record_type.hpp"

namespace velmor::py {

using protocol::WsFeedResult;
using protocol::WsFrame;
using protocol::WsMessageInfo;
using protocol::WsParser;

namespace {
// The opcode reaches Python as the name that ws_opcode_name gives it, not as its number.
PyObject* frame_opcode(const WsFrame& frame) { return to_py(protocol::ws_opcode_name(frame.opcode)); }
PyObject* message_opcode(const WsMessageInfo& info) { return to_py(protocol::ws_opcode_name(info.opcode)); }
// None when the message has no deflate status; otherwise the status as a name.
PyObject* message_deflate(const WsMessageInfo& info) {
  if (!info.deflate) Py_RETURN_NONE;
  return to_py(protocol::ws_deflate_status_name(*info.deflate));
}
}  // namespace

// WsFrame as a read-only record: field entries read members directly, and opcode goes through
// frame_opcode.
template <>
struct RecordSpec<WsFrame> {
  static constexpr const char* name = "WsFrame";
  static constexpr const char* module = kProtocolModule;
  static constexpr const char* doc = "A single WS frame (for Python exposure).";
  static constexpr auto fields = std::to_array<PyGetSetDef>({
      field<&WsFrame::fin>("fin"),
      computed<WsFrame, &frame_opcode>("opcode"),
      field<&WsFrame::masked>("masked"),
      field<&WsFrame::payload_len>("payload_len"),
      field<&WsFrame::close_code>("close_code"),
      field<&WsFrame::rsv1>("rsv1"),
      field<&WsFrame::rsv2>("rsv2"),
      field<&WsFrame::rsv3>("rsv3"),
  });
};

template <>
struct RecordSpec<WsMessageInfo> {
  static constexpr const char* name = "WsMessageInfo";
  static constexpr const char* module = kProtocolModule;
  static constexpr const char* doc = "What is known of one WS data message besides its sampled payload.";
  static constexpr auto fields = std::to_array<PyGetSetDef>({
      computed<WsMessageInfo, &message_opcode>("opcode"),
      computed<WsMessageInfo, &message_deflate>("deflate"),
  });
};

// Per convert.hpp, each read of frames, messages or message_info builds a new list from the stored
// vectors.
template <>
struct RecordSpec<WsFeedResult> {
  static constexpr const char* name = "WsFeedResult";
  static constexpr const char* module = kProtocolModule;
  static constexpr const char* doc = "Result of a single feed call (for Python exposure).";
  static constexpr auto fields = std::to_array<PyGetSetDef>({
      field<&WsFeedResult::frames>("frames"),
      field<&WsFeedResult::messages>("messages"),
      field<&WsFeedResult::message_info>("message_info"),
  });
};

namespace {

// The negotiated direction from `deflate` (None: no compression) and
// `from_client`, which must then say which direction is read.
bool arg_deflate(PyObject* deflate, PyObject* from_client, std::optional<protocol::WsDeflateDirection>& out) {
  // from_client is type-checked even when deflate is absent, so a non-bool from_client fails
  // although it would then be ignored.
  bool client = false;
  if (from_client && from_client != Py_None && !arg_bool(from_client, "from_client", client)) return false;
  // Without deflate, `out` stays empty and a bool from_client has no effect.
  if (!deflate || deflate == Py_None) return true;
  std::string_view value;
  if (!arg_str(deflate, "deflate", value)) return false;
  // from_client becomes mandatory only once deflate is given; the message copies the converters'
  // wording.
  if (!from_client || from_client == Py_None) {
    PyErr_SetString(PyExc_TypeError, "argument 'from_client': expected bool when deflate is given, got 'NoneType'");
    return false;
  }
  // The string is parsed as permessage-deflate parameters; a parse failure becomes ValueError
  // carrying the parser's own message.
  auto params = protocol::parse_permessage_deflate(value);
  if (!params) {
    PyErr_Format(PyExc_ValueError, "argument 'deflate': %s", params.error().c_str());
    return false;
  }
  // ws_deflate_direction picks the settings for the side named by from_client.
  out = protocol::ws_deflate_direction(*params, client);
  return true;
}

PyObject* construct_ws_parser(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr const char* names[] = {"limits", "deflate", "from_client"};
  static constexpr Params params{"WsParser", names, 3, 0};
  // Params accepts all three arguments by position, so this check makes deflate and from_client
  // keyword-only, as the signature states. For example, WsParser(None, "x") fails with "(2
  // given)".
  if (args && PyTuple_GET_SIZE(args) > 1) {
    PyErr_Format(PyExc_TypeError, "WsParser() takes at most 1 positional argument (%zd given)", PyTuple_GET_SIZE(args));
    return nullptr;
  }
  PyObject* bound[3] = {nullptr, nullptr, nullptr};
  Limits limits;
  std::optional<protocol::WsDeflateDirection> deflate;
  // Binding and conversion run in order and stop at the first failure, so no parser is built when
  // any argument is rejected.
  if (!bind_tuple(params, args, kwargs, bound) || !arg_limits(bound[0], "limits", limits) ||
      !arg_deflate(bound[1], bound[2], deflate)) {
    return nullptr;
  }
  // guarded turns a C++ exception from the parser's constructor or allocation into InternalError.
  return guarded([&] { return alloc_native<WsParser>(type, WsParser(limits, deflate)); });
}

PyObject* ws_feed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"data"};
  static constexpr Params params{"feed", names, 1, 1};
  PyObject* bound[1];
  std::string_view data;
  // data must pass PyBytes_Check, so a bytearray or memoryview is refused.
  if (!bind_fastcall(params, args, nargs, kwnames, bound) || !arg_bytes(bound[0], "data", data)) return nullptr;
  // The mutating feed goes through with_mut; its WsFeedResult is turned into a new record object.
  return with_mut<WsParser>(self, [&](WsParser& parser) { return new_record(parser.feed(data)); });
}

// Read-only queries go through with_shared.
PyObject* ws_is_disabled(PyObject* self, PyObject*) {
  return with_shared<WsParser>(self, [](const WsParser& parser) { return to_py(parser.is_disabled()); });
}

PyObject* ws_deflate_disabled_reason(PyObject* self, PyObject*) {
  return with_shared<WsParser>(self, [](const WsParser& parser) { return to_py(parser.deflate_disabled_reason()); });
}

PyMethodDef kWsParserMethods[] = {
    {"feed", fastcall(&ws_feed), METH_FASTCALL | METH_KEYWORDS, "feed($self, data)\n--\n\n"},
    {"is_disabled", &ws_is_disabled, METH_NOARGS, "is_disabled($self)\n--\n\n"},
    {"deflate_disabled_reason", &ws_deflate_disabled_reason, METH_NOARGS,
     "deflate_disabled_reason($self)\n--\n\nWhy inflating stopped for good, if it did. `None` while compressed\n"
     "messages are still inflated, and always without deflate."},
    {nullptr, nullptr, 0, nullptr},
};

// The type is built on the first call and kept in a static; every later call returns that same
// object.
PyTypeObject* ws_parser_type() {
  static PyTypeObject* type = nullptr;
  if (type) return type;
  type =
      make_type(native_type_def<WsParser>("WsParser", kProtocolModule,
                                          "WsParser(limits=None, *, deflate=None, from_client=None)\n--\n\nIncremental "
                                          "WS stream parser for one direction (for Python exposure).",
                                          &construct_ws_parser, kWsParserMethods));
  return type;
}

}  // namespace

// Adds the types in this order; && stops at the first failure, leaving the later types unadded.
bool add_websocket(PyObject* protocol) {
  return add_type(protocol, ws_parser_type()) && add_type(protocol, record_type<WsFeedResult>()) &&
         add_type(protocol, record_type<WsFrame>()) && add_type(protocol, record_type<WsMessageInfo>());
}

}  // namespace velmor::py
