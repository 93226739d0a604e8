// ClaudeStreamEvent, parse_claude_stream_line.
#include "velmor/protocol/claude_stream_json.hpp"

#include <tuple>

#include "registration.hpp"
#include "support/arguments.hpp"
#include "support/module_support.hpp"
#include "support/native_class.hpp"
#include "support/record_type.hpp"

namespace velmor::py {

using protocol::ClaudeStreamEvent;
using protocol::TokenUsage;

namespace {

// The kind enum reaches Python as the text from claude_event_kind_name, so callers compare kind
// against a string.
PyObject* event_kind(const ClaudeStreamEvent& event) { return to_py(protocol::claude_event_kind_name(event.kind)); }

// (id, name, input_json) tuples.
PyObject* event_tool_uses(const ClaudeStreamEvent& event) {
  // new_list builds a list of tool_uses.size() items, calling the lambda once per index; the
  // lambda holds the event by reference, so it is only used during this call.
  return new_list(event.tool_uses.size(), [&event](std::size_t i) {
    const auto& use = event.tool_uses[i];
    // std::tie hands to_py references to the three fields, from which it builds a 3-tuple in the
    // order id, name, input_json.
    return to_py(std::tie(use.id, use.name, use.input_json));
  });
}

// A token count, None when the turn had no usage or lacked that count.
template <std::optional<std::int64_t> TokenUsage::*Count>
PyObject* usage_count(const ClaudeStreamEvent& event) {
  if (!event.usage) Py_RETURN_NONE;
  // The pointer-to-member template argument selects which optional count to read; the field table
  // instantiates this getter once per count, four in all.
  return to_py((*event.usage).*Count);
}

}  // namespace

// Describes the Python-visible record: field<> entries expose a member of the event directly, and
// computed<> entries call the getters above on each read.
template <>
struct RecordSpec<ClaudeStreamEvent> {
  static constexpr const char* name = "ClaudeStreamEvent";
  static constexpr const char* module = kProtocolModule;
  static constexpr const char* doc = "One parsed claude stream-json event (flat; kind discriminates).";
  static constexpr auto fields = std::to_array<PyGetSetDef>({
      computed<ClaudeStreamEvent, &event_kind>("kind"),
      field<&ClaudeStreamEvent::session_id>("session_id"),
      field<&ClaudeStreamEvent::model>("model"),
      field<&ClaudeStreamEvent::message_id>("message_id"),
      field<&ClaudeStreamEvent::stop_reason>("stop_reason"),
      field<&ClaudeStreamEvent::tool_result_id>("tool_result_id"),
      field<&ClaudeStreamEvent::parent_tool_use_id>("parent_tool_use_id"),
      field<&ClaudeStreamEvent::subtype>("subtype"),
      field<&ClaudeStreamEvent::task_id>("task_id"),
      field<&ClaudeStreamEvent::task_status>("task_status"),
      field<&ClaudeStreamEvent::task_tool_use_id>("task_tool_use_id"),
      field<&ClaudeStreamEvent::content_json>("content_json"),
      computed<ClaudeStreamEvent, &event_tool_uses>("tool_uses"),
      computed<ClaudeStreamEvent, &usage_count<&TokenUsage::input_tokens>>("input_tokens"),
      computed<ClaudeStreamEvent, &usage_count<&TokenUsage::output_tokens>>("output_tokens"),
      computed<ClaudeStreamEvent, &usage_count<&TokenUsage::cache_read_tokens>>("cache_read_tokens"),
      computed<ClaudeStreamEvent, &usage_count<&TokenUsage::cache_creation_tokens>>("cache_creation_tokens"),
      field<&ClaudeStreamEvent::num_turns>("num_turns"),
      field<&ClaudeStreamEvent::total_cost_usd>("total_cost_usd"),
      field<&ClaudeStreamEvent::duration_ms>("duration_ms"),
      field<&ClaudeStreamEvent::duration_api_ms>("duration_api_ms"),
      field<&ClaudeStreamEvent::is_error>("is_error"),
  });
};

namespace {

PyObject* parse_claude_stream_line(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"data", "outbound"};
  // Two parameter names, both required, so data and outbound must each be given, by position or by
  // keyword.
  static constexpr Params params{"parse_claude_stream_line", names, 2, 2};
  PyObject* bound[2];
  std::string_view data;
  bool outbound = false;
  // The chain stops at the first failing step; the nullptr goes back to Python with the error
  // raised by that step.
  if (!bind_fastcall(params, args, nargs, kwnames, bound) || !arg_bytes(bound[0], "data", data) ||
      !arg_bool(bound[1], "outbound", outbound)) {
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    auto event = protocol::parse_stream_line(data, outbound);
    // A line that parse_stream_line maps to no event gives None; otherwise the event is moved into
    // the new record rather than copied.
    if (!event) Py_RETURN_NONE;
    return new_record(std::move(*event));
  });
}

// The "--" line after the signature is the CPython convention that lets introspection read the
// text signature from the docstring.
PyMethodDef kParseClaudeStreamLineDef = {"parse_claude_stream_line", fastcall(&parse_claude_stream_line),
                                         METH_FASTCALL | METH_KEYWORDS,
                                         "parse_claude_stream_line(data, outbound)\n--\n\n"
                                         "Parse one stream-json line. Returns None for unknown/non-semantic lines."};

}  // namespace

// The record type is added before the function; the && chain returns false at the first
// registration that fails.
bool add_claude_stream(PyObject* protocol) {
  return add_type(protocol, record_type<ClaudeStreamEvent>()) && add_function(protocol, &kParseClaudeStreamLineDef);
}

}  // namespace velmor::py
