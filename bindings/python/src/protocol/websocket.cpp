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
using protocol::WsParser;

namespace {
PyObject* frame_opcode(const WsFrame& frame) { return to_py(protocol::ws_opcode_name(frame.opcode)); }
}  // namespace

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
  });
};

template <>
struct RecordSpec<WsFeedResult> {
  static constexpr const char* name = "WsFeedResult";
  static constexpr const char* module = kProtocolModule;
  static constexpr const char* doc = "Result of a single feed call (for Python exposure).";
  static constexpr auto fields = std::to_array<PyGetSetDef>({
      field<&WsFeedResult::frames>("frames"),
      field<&WsFeedResult::messages>("messages"),
  });
};

namespace {

PyObject* construct_ws_parser(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr const char* names[] = {"limits"};
  static constexpr Params params{"WsParser", names, 1, 0};
  PyObject* bound[1] = {nullptr};
  Limits limits;
  if (!bind_tuple(params, args, kwargs, bound) || !arg_limits(bound[0], "limits", limits)) return nullptr;
  return guarded([&] { return alloc_native<WsParser>(type, WsParser(limits)); });
}

PyObject* ws_feed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"data"};
  static constexpr Params params{"feed", names, 1, 1};
  PyObject* bound[1];
  std::string_view data;
  if (!bind_fastcall(params, args, nargs, kwnames, bound) || !arg_bytes(bound[0], "data", data)) return nullptr;
  return with_mut<WsParser>(self, [&](WsParser& parser) { return new_record(parser.feed(data)); });
}

PyObject* ws_is_disabled(PyObject* self, PyObject*) {
  return with_shared<WsParser>(self, [](const WsParser& parser) { return to_py(parser.is_disabled()); });
}

PyMethodDef kWsParserMethods[] = {
    {"feed", fastcall(&ws_feed), METH_FASTCALL | METH_KEYWORDS, "feed($self, data)\n--\n\n"},
    {"is_disabled", &ws_is_disabled, METH_NOARGS, "is_disabled($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* ws_parser_type() {
  static PyTypeObject* type = nullptr;
  if (type) return type;
  type = make_type(native_type_def<WsParser>(
      "WsParser", kProtocolModule,
      "WsParser(limits=None)\n--\n\nIncremental WS stream parser for one direction (for Python exposure).",
      &construct_ws_parser, kWsParserMethods));
  return type;
}

}  // namespace

bool add_websocket(PyObject* protocol) {
  return add_type(protocol, ws_parser_type()) && add_type(protocol, record_type<WsFeedResult>()) &&
         add_type(protocol, record_type<WsFrame>());
}

}  // namespace velmor::py
