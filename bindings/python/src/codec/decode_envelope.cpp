// decode_envelope_py: envelope bytes -> a fixed selection of the envelope's
// fields as plain dictionaries and lists.
#include <cstdint>
#include <string>
#include <vector>

#include "codec/decoded_dicts.hpp"
#include "codec/interned.hpp"
#include "registration.hpp"
#include "support/arguments.hpp"
#include "support/ascii_text.hpp"
#include "support/convert.hpp"
#include "support/errors.hpp"
#include "support/module_support.hpp"
#include "support/native_class.hpp"
#include "support/py_ref.hpp"
#include "velmor/codec/envelope_codec.hpp"
#include "velmor/codec/vocab.hpp"

namespace velmor::py {

namespace {

using names::Name;

// Dictionaries of one shape start as a copy of a template holding the
// shape's leading keys, each bound to None, in table order: the copy clones
// the template's key table in one step, where an empty dict allocates its
// table on the first key and regrows it on the way. The callers below set
// every template key, so no None is left; later keys are appended.
template <Name... Keys>
PyObject* shaped_dict() {
  // Each distinct key list gets its own static template. If building it fails, `made` drops the
  // partial dict and `shape` stays null, so the next call tries again.
  static PyObject* shape = nullptr;  // made once, kept like the interned names
  if (!shape) {
    PyRef made(PyDict_New());
    if (!made) return nullptr;
    for (const Name key : {Keys...}) {
      if (PyDict_SetItem(made.get(), names::get(key), Py_None) < 0) return nullptr;
    }
    shape = made.release();
  }
  // The copy is a new reference, or null with the exception set. The Dict constructor owns it
  // either way, and a null poisons that Dict, so every later set on it is skipped.
  return PyDict_Copy(shape);
}

// Tries each alternative of the value in turn. Arrays recurse through list_of with this same
// function, so nested arrays become nested lists, and a null from any element makes the whole
// value null.
PyObject* any_to_py(const v1::AnyValue& any) {
  const auto& v = any.value;
  if (const auto* s = std::get_if<std::string>(&v)) return decoded_text(*s);
  if (const auto* b = std::get_if<bool>(&v)) return to_py(*b);
  if (const auto* i = std::get_if<std::int64_t>(&v)) return to_py(*i);
  if (const auto* d = std::get_if<double>(&v)) return to_py(*d);
  if (const auto* bytes = std::get_if<Bytes>(&v)) return to_py(*bytes);
  if (const auto* array = std::get_if<v1::ArrayValue>(&v)) return list_of(array->values, any_to_py);
  Py_RETURN_NONE;  // no value, or a key-value list (not converted)
}

// Attribute keys repeat from span to span: one str per key, kept for one call.
class KeyCache : public AsciiNameCache {
 public:
  // The cache is owned by a single decode call. Copying is deleted so that only this one object
  // calls clear(), which the destructor runs when the call's cache goes out of scope.
  KeyCache() = default;
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;
  ~KeyCache() { clear(); }
};

// Each attribute becomes its own {key, value} dict, in wire order, so a repeated key stays
// repeated. ASCII keys come from the cache, so equal keys share one str. Other keys are decoded
// afresh, and a missing value becomes None.
PyObject* kv_to_py(const std::vector<v1::KeyValue>& kvs, KeyCache& keys) {
  return list_of(kvs, [&keys](const v1::KeyValue& kv) {
    PyObject* key = is_ascii(kv.key) ? keys.get(kv.key) : decoded_text(kv.key);
    PyObject* value = kv.value ? any_to_py(*kv.value) : Py_NewRef(Py_None);
    return Dict().set(Name::key, key).set(Name::value, value).release();
  });
}

// The resulting key order is the template's six keys, then timing, http and a2a (each only when
// present), then the two blob refs, which are always set last.
PyObject* transport_to_py(const v1::TransportAttributes& t) {
  Dict d(shaped_dict<Name::protocol, Name::direction, Name::request_size, Name::response_size, Name::is_streaming,
                     Name::connection_reused>());
  d.set(Name::protocol, t.protocol)
      .set(Name::direction, t.direction)
      .set(Name::request_size, t.request_size)
      .set(Name::response_size, t.response_size)
      .set(Name::is_streaming, t.is_streaming)
      .set(Name::connection_reused, t.connection_reused);
  if (const auto& tm = t.timing) {
    d.set(Name::timing, Dict()
                            .set(Name::tcp_connect_ms, tm->tcp_connect_ms)
                            .set(Name::tls_handshake_ms, tm->tls_handshake_ms)
                            .set(Name::ttfb_ms, tm->ttfb_ms)
                            .set(Name::transfer_ms, tm->transfer_ms)
                            .set(Name::ttft_ms, tm->ttft_ms)
                            .release());
  }
  if (const auto& h = t.http) {
    d.set(Name::http,
          Dict().set(Name::method, h->method).set(Name::url, h->url).set(Name::status_code, h->status_code).release());
  }
  if (const auto& a = t.a2a) {
    d.set(Name::a2a, Dict().set(Name::task_id, a->task_id).set(Name::transport, a->transport).release());
  }
  return d.set(Name::request_blob_ref, t.request_blob_ref).set(Name::response_blob_ref, t.response_blob_ref).release();
}

// status is always present and is an empty dict when the span has none. transport,
// capture_integrity and correlation appear only when set. events and links are always lists,
// possibly empty.
PyObject* span_to_py(const v1::Span& s, KeyCache& keys) {
  Dict d(shaped_dict<Name::trace_id, Name::span_id, Name::parent_span_id, Name::name, Name::kind,
                     Name::start_time_unix_nano, Name::end_time_unix_nano, Name::status, Name::error_type,
                     Name::server_address, Name::server_port, Name::workflow_name, Name::input_data, Name::output_data,
                     Name::capture_sources, Name::extra>());
  d.set(Name::trace_id, s.trace_id)
      .set(Name::span_id, s.span_id)
      .set(Name::parent_span_id, s.parent_span_id)
      .set(Name::name, s.name)
      .set(Name::kind, s.kind)
      .set(Name::start_time_unix_nano, s.start_time_unix_nano)
      .set(Name::end_time_unix_nano, s.end_time_unix_nano)
      .set(Name::status, s.status
                             ? Dict().set(Name::code, s.status->code).set(Name::message, s.status->message).release()
                             : PyDict_New())
      .set(Name::error_type, s.error_type)
      .set(Name::server_address, s.server_address)
      .set(Name::server_port, s.server_port)
      .set(Name::workflow_name, s.workflow_name)
      .set(Name::input_data, s.input_data)
      .set(Name::output_data, s.output_data)
      .set(Name::capture_sources, to_py(s.capture_sources))
      .set(Name::extra, kv_to_py(s.extra, keys));
  if (s.transport) d.set(Name::transport, transport_to_py(*s.transport));
  if (const auto& c = s.capture_integrity) {
    d.set(Name::capture_integrity,
          Dict()
              .set(Name::request_body_captured, c->request_body_captured)
              .set(Name::response_body_captured, c->response_body_captured)
              .set(Name::truncated, c->truncated)
              .set(Name::redacted, c->redacted)
              .set(Name::limitations,
                   list_of(c->limitation_codes, [](std::int32_t code) { return to_py(codec::limitation_name(code)); }))
              .release());
  }
  if (const auto& c = s.correlation) {
    d.set(Name::correlation, Dict()
                                 .set(Name::strategy, codec::parent_source_name(c->parent_source))
                                 .set(Name::confidence, c->confidence)
                                 .release());
  }
  d.set(Name::events, list_of(s.events, [&keys](const v1::SpanEvent& e) {
          return Dict()
              .set(Name::name, e.name)
              .set(Name::timestamp_ns, e.time_unix_nano)
              .set(Name::attributes, kv_to_py(e.attributes, keys))
              .release();
        }));
  d.set(Name::links, list_of(s.links, [&keys](const v1::SpanLink& l) {
          return Dict()
              .set(Name::trace_id, l.trace_id)
              .set(Name::span_id, l.span_id)
              .set(Name::reason, codec::link_reason_name(l.reason))
              .set(Name::attributes, kv_to_py(l.attributes, keys))
              .release();
        }));
  return d.release();
}

// Built from an empty Dict, not a template. tool_definitions appears only when present, and it
// keeps just the set hash and each tool's name.
PyObject* snapshot_to_py(const v1::StateSnapshot& s) {
  Dict d;
  d.set(Name::trace_id, s.trace_id)
      .set(Name::turn_index, s.turn_index)
      .set(Name::conversation_state, s.conversation_state)
      .set(Name::input_refs, list_of(s.input_refs, [](const v1::InputRef& r) {
             return Dict().set(Name::key, r.key).set(Name::content_hash, r.content_hash).release();
           }));
  if (const auto& tools = s.tool_definitions) {
    d.set(Name::tool_definitions,
          Dict()
              .set(Name::set_hash, tools->set_hash)
              .set(Name::tool_names,
                   list_of(tools->tools, [](const v1::ToolDefinition& t) { return decoded_text(t.name); }))
              .release());
  }
  return d.release();
}

// Each item becomes a one-key dict whose key names the payload kind. A payload that is neither a
// span nor a snapshot yields an empty dict.
PyObject* item_to_py(const v1::EnvelopeItem& item, KeyCache& keys) {
  if (const auto* span = std::get_if<v1::Span>(&item.payload)) {
    return Dict().set(Name::span, span_to_py(*span, keys)).release();
  }
  if (const auto* snapshot = std::get_if<v1::StateSnapshot>(&item.payload)) {
    return Dict().set(Name::state_snapshot, snapshot_to_py(*snapshot)).release();
  }
  return PyDict_New();
}

// A missing header gives an empty dict. sdk is always present (an empty dict when absent), while
// resource appears only when set.
PyObject* header_to_py(const std::optional<v1::EnvelopeHeader>& header) {
  if (!header) return PyDict_New();
  Dict d;
  d.set(Name::event_id, header->event_id)
      .set(Name::api_key, header->api_key)
      .set(Name::sent_at_unix_nano, header->sent_at_unix_nano)
      .set(Name::sdk, header->sdk
                          ? Dict().set(Name::name, header->sdk->name).set(Name::version, header->sdk->version).release()
                          : PyDict_New());
  if (const auto& r = header->resource) {
    d.set(Name::resource, Dict()
                              .set(Name::service_name, r->service_name)
                              .set(Name::release, r->release)
                              .set(Name::environment, r->environment)
                              .release());
  }
  return d.release();
}

class CollectorPause {
 public:
  // PyGC_Disable reports whether collection was enabled beforehand. The destructor re-enables it
  // only in that case, so a collector already turned off elsewhere stays off.
  CollectorPause() : was_enabled_(PyGC_Disable()) {}
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }

 private:
  int was_enabled_;
};

// Binds exactly one argument, data, which must be bytes. A decode failure is raised as ValueError
// carrying the codec's error text.
PyObject* decode_envelope_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"data"};
  static constexpr Params params{"decode_envelope_py", names, 1, 1};
  return guarded([&]() -> PyObject* {
    PyObject* bound[1];
    std::string_view data;
    if (!bind_fastcall(params, args, nargs, kwnames, bound) || !arg_bytes(bound[0], "data", data)) return nullptr;
    // The interned names must be ready before any names::get lookup in the builders below.
    if (!names::init()) return nullptr;
    auto envelope = codec::decode_envelope({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    if (!envelope) {
      PyErr_SetString(PyExc_ValueError, envelope.error().to_string().c_str());
      return nullptr;
    }
    // Building many small dicts would set off collections that find no garbage:
    // nothing here runs Python code or drops the lock, so pausing the
    // collector for the build is invisible to everyone else.
    const CollectorPause pause;
    // Declared after the pause, so it is destroyed first and its cached strings are released while
    // collection is still off.
    KeyCache keys;
    return Dict()
        .set(Name::header, header_to_py(envelope->header))
        .set(Name::items,
             list_of(envelope->items, [&keys](const v1::EnvelopeItem& item) { return item_to_py(item, keys); }))
        .release();
  });
}

// The line made of -- after the signature is CPython's marker for a text signature, which is
// exposed to introspection.
PyMethodDef kDecodeEnvelopeDef = {"decode_envelope_py", fastcall(&decode_envelope_py), METH_FASTCALL | METH_KEYWORDS,
                                  "decode_envelope_py(data)\n--\n\n"};

}  // namespace

// Registers decode_envelope_py on the given module through add_function.
bool add_decode_envelope(PyObject* codec) { return add_function(codec, &kDecodeEnvelopeDef); }

}  // namespace velmor::py
