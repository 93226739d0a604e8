// decode_otlp_traces: an OTLP/protobuf trace export request -> plain
// dictionaries and lists.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

// Keys of the decoded dictionaries, interned once at registration.
#define VELMOR_OTLP_KEYS(X)                                                                                         \
  X(resource_spans)                                                                                                 \
  X(resource) X(scope_spans) X(attributes) X(dropped_attributes_count) X(scope) X(spans) X(name) X(version)         \
      X(trace_id) X(span_id) X(parent_span_id) X(trace_state) X(kind) X(start_time_unix_nano) X(end_time_unix_nano) \
          X(dropped_events_count) X(dropped_links_count) X(status) X(events) X(links) X(code) X(message)            \
              X(time_unix_nano)

enum class Key : int {
#define VELMOR_OTLP_KEY_ENUM(k) k,
  VELMOR_OTLP_KEYS(VELMOR_OTLP_KEY_ENUM)
#undef VELMOR_OTLP_KEY_ENUM
      count
};

std::array<PyObject*, static_cast<std::size_t>(Key::count)> g_keys{};

bool init_keys() {
  static constexpr const char* texts[] = {
#define VELMOR_OTLP_KEY_TEXT(k) #k,
      VELMOR_OTLP_KEYS(VELMOR_OTLP_KEY_TEXT)
#undef VELMOR_OTLP_KEY_TEXT
  };
  for (std::size_t i = 0; i < g_keys.size(); ++i) {
    if (g_keys[i] != nullptr) continue;
    g_keys[i] = PyUnicode_InternFromString(texts[i]);
    if (g_keys[i] == nullptr) return false;
  }
  return true;
}

// Stores a new reference under a key; false (with the exception set) when
// `value` is null or the store fails.
bool put(PyObject* dict, Key key, PyObject* value) {
  PyRef owned(value);
  return owned && PyDict_SetItem(dict, g_keys[static_cast<std::size_t>(key)], owned.get()) == 0;
}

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

PyObject* array_to_py(const otlp::ArrayValue& array) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(array.values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < array.values.size(); ++i) {
    PyObject* item = value_to_py(array.values[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* value_to_py(const otlp::AnyValue& value) {
  return std::visit(
      [](const auto& item) -> PyObject* {
        using V = std::remove_cvref_t<decltype(item)>;
        if constexpr (std::same_as<V, otlp::ArrayValue>) {
          return array_to_py(item);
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

template <class T, class F>
PyObject* list_of(const std::vector<T>& items, F&& convert) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = convert(items[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* event_to_py(const otlp::SpanEvent& event) {
  PyRef dict(PyDict_New());
  if (!dict || !put(dict.get(), Key::name, to_py(event.name)) ||
      !put(dict.get(), Key::time_unix_nano, to_py(event.time_unix_nano)) ||
      !put(dict.get(), Key::attributes, attributes_to_py(event.attributes))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* link_to_py(const otlp::SpanLink& link) {
  PyRef dict(PyDict_New());
  if (!dict || !put(dict.get(), Key::trace_id, hex(link.trace_id)) ||
      !put(dict.get(), Key::span_id, hex(link.span_id)) ||
      !put(dict.get(), Key::attributes, attributes_to_py(link.attributes))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* status_to_py(const std::optional<otlp::Status>& status) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  if (status &&
      (!put(dict.get(), Key::code, to_py(status->code)) || !put(dict.get(), Key::message, to_py(status->message)))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* span_to_py(const otlp::Span& span) {
  PyRef dict(PyDict_New());
  PyObject* d = dict.get();
  if (!dict || !put(d, Key::name, to_py(span.name)) || !put(d, Key::trace_id, hex(span.trace_id)) ||
      !put(d, Key::span_id, hex(span.span_id)) || !put(d, Key::parent_span_id, hex(span.parent_span_id)) ||
      !put(d, Key::trace_state, to_py(span.trace_state)) || !put(d, Key::kind, to_py(span.kind)) ||
      !put(d, Key::start_time_unix_nano, to_py(span.start_time_unix_nano)) ||
      !put(d, Key::end_time_unix_nano, to_py(span.end_time_unix_nano)) ||
      !put(d, Key::dropped_attributes_count, to_py(span.dropped_attributes_count)) ||
      !put(d, Key::dropped_events_count, to_py(span.dropped_events_count)) ||
      !put(d, Key::dropped_links_count, to_py(span.dropped_links_count)) ||
      !put(d, Key::status, status_to_py(span.status)) || !put(d, Key::attributes, attributes_to_py(span.attributes)) ||
      !put(d, Key::events, list_of(span.events, event_to_py)) || !put(d, Key::links, list_of(span.links, link_to_py))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* scope_to_py(const std::optional<otlp::InstrumentationScope>& scope) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  if (scope &&
      (!put(dict.get(), Key::name, to_py(scope->name)) || !put(dict.get(), Key::version, to_py(scope->version)) ||
       !put(dict.get(), Key::attributes, attributes_to_py(scope->attributes)) ||
       !put(dict.get(), Key::dropped_attributes_count, to_py(scope->dropped_attributes_count)))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* resource_to_py(const std::optional<otlp::Resource>& resource) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  if (resource && (!put(dict.get(), Key::attributes, attributes_to_py(resource->attributes)) ||
                   !put(dict.get(), Key::dropped_attributes_count, to_py(resource->dropped_attributes_count)))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* scope_spans_to_py(const otlp::ScopeSpans& scope_spans) {
  PyRef dict(PyDict_New());
  if (!dict || !put(dict.get(), Key::scope, scope_to_py(scope_spans.scope)) ||
      !put(dict.get(), Key::spans, list_of(scope_spans.spans, span_to_py))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* resource_spans_to_py(const otlp::ResourceSpans& resource_spans) {
  PyRef dict(PyDict_New());
  if (!dict || !put(dict.get(), Key::resource, resource_to_py(resource_spans.resource)) ||
      !put(dict.get(), Key::scope_spans, list_of(resource_spans.scope_spans, scope_spans_to_py))) {
    return nullptr;
  }
  return dict.release();
}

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
    PyRef dict(PyDict_New());
    if (!dict || !put(dict.get(), Key::resource_spans, list_of(request->resource_spans, resource_spans_to_py))) {
      return nullptr;
    }
    return dict.release();
  });
}

PyMethodDef kDecodeOtlpTracesDef = {"decode_otlp_traces", fastcall(&decode_otlp_traces), METH_FASTCALL | METH_KEYWORDS,
                                    "decode_otlp_traces(data)\n--\n\n"};

}  // namespace

bool add_decode_otlp(PyObject* codec) { return init_keys() && add_function(codec, &kDecodeOtlpTracesDef); }

}  // namespace velmor::py
