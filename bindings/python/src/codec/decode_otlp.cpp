// decode_otlp_traces: an OTLP/protobuf trace export request -> plain
// dictionaries and lists.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/decoded_dicts.hpp"
#include "codec/interned.hpp"
#include "registration.hpp"
#include "support/arguments.hpp"
#include "support/convert.hpp"
#include "support/errors.hpp"
#include "support/module_support.hpp"
#include "support/native_class.hpp"
#include "support/py_ref.hpp"
#include "velmor/codec/otlp/otlp_split.hpp"

namespace velmor::py {

namespace {

using names::Name;

// Writes two lowercase digits per byte, high nibble first, into a new str of exactly twice the
// id's length. For example, bytes 0x0a 0xff give "0aff", and an empty id gives "". Max char 127
// makes a compact ASCII str, whose data is one byte per character, so plain char writes are valid.
PyObject* hex(const Bytes& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  PyRef text(PyUnicode_New(static_cast<Py_ssize_t>(id.size() * 2), 127));
  if (!text) return nullptr;
  auto* out = static_cast<char*>(PyUnicode_DATA(text.get()));
  for (const std::uint8_t byte : id) {
    *out++ = kDigits[byte >> 4];
    *out++ = kDigits[byte & 0x0F];
  }
  return text.release();
}

PyObject* value_to_py(const otlp::AnyValue& value);

// The branch is chosen per alternative at compile time. Arrays recurse, empty values and key-value
// lists become None, and every other alternative goes through the matching to_py overload.
PyObject* value_to_py(const otlp::AnyValue& value) {
  return std::visit(
      [](const auto& item) -> PyObject* {
        using V = std::remove_cvref_t<decltype(item)>;
        if constexpr (std::same_as<V, otlp::ArrayValue>) {
          return list_of(item.values, value_to_py);
        } else if constexpr (std::same_as<V, std::monostate> || std::same_as<V, otlp::KeyValueList>) {
          Py_RETURN_NONE;  // nested key-value lists are not converted
        } else {
          return to_py(item);
        }
      },
      value.value);
}

// One entry per key, in wire order; a repeated key keeps its first position
// and takes the later value.
PyObject* attributes_to_py(const std::vector<otlp::KeyValue>& attributes) {
  // On any failure the PyRefs drop the partly filled dict and the pending key or value, and null
  // is returned with the exception set.
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (const otlp::KeyValue& entry : attributes) {
    PyRef key(to_py(entry.key));
    if (!key) return nullptr;
    PyRef value(entry.value ? value_to_py(*entry.value) : Py_NewRef(Py_None));
    if (!value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* event_to_py(const otlp::SpanEvent& event) {
  return Dict()
      .set(Name::name, event.name)
      .set(Name::time_unix_nano, event.time_unix_nano)
      .set(Name::attributes, attributes_to_py(event.attributes))
      .release();
}

PyObject* link_to_py(const otlp::SpanLink& link) {
  return Dict()
      .set(Name::trace_id, hex(link.trace_id))
      .set(Name::span_id, hex(link.span_id))
      .set(Name::attributes, attributes_to_py(link.attributes))
      .release();
}

// A span without a status still gets a dict, an empty one, not None.
PyObject* status_to_py(const std::optional<otlp::Status>& status) {
  Dict d;
  if (status) d.set(Name::code, status->code).set(Name::message, status->message);
  return d.release();
}

// Ids are emitted as hex strings, so an empty parent_span_id becomes "" rather than None. status,
// attributes, events and links are always present.
PyObject* span_to_py(const otlp::Span& span) {
  return Dict()
      .set(Name::name, span.name)
      .set(Name::trace_id, hex(span.trace_id))
      .set(Name::span_id, hex(span.span_id))
      .set(Name::parent_span_id, hex(span.parent_span_id))
      .set(Name::trace_state, span.trace_state)
      .set(Name::kind, span.kind)
      .set(Name::start_time_unix_nano, span.start_time_unix_nano)
      .set(Name::end_time_unix_nano, span.end_time_unix_nano)
      .set(Name::dropped_attributes_count, span.dropped_attributes_count)
      .set(Name::dropped_events_count, span.dropped_events_count)
      .set(Name::dropped_links_count, span.dropped_links_count)
      .set(Name::status, status_to_py(span.status))
      .set(Name::attributes, attributes_to_py(span.attributes))
      .set(Name::events, list_of(span.events, event_to_py))
      .set(Name::links, list_of(span.links, link_to_py))
      .release();
}

PyObject* scope_to_py(const std::optional<otlp::InstrumentationScope>& scope) {
  Dict d;
  if (scope) {
    d.set(Name::name, scope->name)
        .set(Name::version, scope->version)
        .set(Name::attributes, attributes_to_py(scope->attributes))
        .set(Name::dropped_attributes_count, scope->dropped_attributes_count);
  }
  return d.release();
}

PyObject* resource_to_py(const std::optional<otlp::Resource>& resource) {
  Dict d;
  if (resource) {
    d.set(Name::attributes, attributes_to_py(resource->attributes))
        .set(Name::dropped_attributes_count, resource->dropped_attributes_count);
  }
  return d.release();
}

PyObject* scope_spans_to_py(const otlp::ScopeSpans& scope_spans) {
  return Dict()
      .set(Name::scope, scope_to_py(scope_spans.scope))
      .set(Name::spans, list_of(scope_spans.spans, span_to_py))
      .release();
}

PyObject* resource_spans_to_py(const otlp::ResourceSpans& resource_spans) {
  return Dict()
      .set(Name::resource, resource_to_py(resource_spans.resource))
      .set(Name::scope_spans, list_of(resource_spans.scope_spans, scope_spans_to_py))
      .release();
}

// Unlike decode_envelope_py, binding happens outside guarded, and the interned names are prepared
// once at registration rather than on each call.
PyObject* decode_otlp_traces(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"data"};
  static constexpr Params params{"decode_otlp_traces", names, 1, 1};
  PyObject* bound[1];
  std::string_view data;
  if (!bind_fastcall(params, args, nargs, kwnames, bound) || !arg_bytes(bound[0], "data", data)) return nullptr;
  return guarded([&]() -> PyObject* {
    auto request = otlp::parse_request({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    if (!request) {
      PyErr_SetString(PyExc_ValueError, request.error().to_string().c_str());
      return nullptr;
    }
    // The result nests resource, then scope, then span, just as the request does, under the single
    // key resource_spans.
    return Dict().set(Name::resource_spans, list_of(request->resource_spans, resource_spans_to_py)).release();
  });
}

PyMethodDef kDecodeOtlpTracesDef = {"decode_otlp_traces", fastcall(&decode_otlp_traces), METH_FASTCALL | METH_KEYWORDS,
                                    "decode_otlp_traces(data)\n--\n\n"};

}  // namespace

// Registration fails if the interned names cannot be prepared, so the builders here never check
// them per call.
bool add_decode_otlp(PyObject* codec) { return names::init() && add_function(codec, &kDecodeOtlpTracesDef); }

}  // namespace velmor::py
