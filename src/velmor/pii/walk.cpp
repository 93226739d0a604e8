/*
 * Masks personal data in velmor.v1 envelopes and OTLP trace requests. A Walker sends each string,
 * and each byte field that is valid UTF-8, through PiiEngine::mask_text, recursing through arrays
 * and key-value lists, and remembers the first failure. Spans and state snapshots are masked
 * through mask_fail_closed with a fresh walker per record: a failure or exception replaces the
 * record with a skeleton that keeps only its identity and timing, while a span that changed gets a
 * redacted mark. Header, resource and scope texts are masked one value at a time, and each value
 * that fails becomes kFilterError.
 */
#include "velmor/pii/walk.hpp"

#include <simdjson.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velmor::pii {
namespace {

// Maps each AnyValue type to its own array and key-value list alternatives, so the single
// Walker::any template serves both schemas.
template <class Any>
struct ValueTypes;
template <>
struct ValueTypes<v1::AnyValue> {
  using Array = v1::ArrayValue;
  using List = v1::KeyValueList;
};
template <>
struct ValueTypes<otlp::AnyValue> {
  using Array = otlp::ArrayValue;
  using List = otlp::KeyValueList;
};

// Masks the texts of one record. A failure is sticky: later texts are left
// alone, since the record is then replaced as a whole.
class Walker {
 public:
  // Holds the engine by reference, so the engine must outlive the walker.
  explicit Walker(const PiiEngine& engine) noexcept : engine_(engine) {}

  bool failed() const noexcept { return failed_; }

  // The outer result of mask_text reports failure, and the inner optional reports whether anything
  // was found; only a found mask replaces the value and returns true. Empty strings never reach
  // the engine, and after a failure every later call returns false and leaves its value as it is.
  bool text(std::string& value) {
    if (failed_ || value.empty()) return false;
    auto result = engine_.mask_text(value);
    if (!result) {
      failed_ = true;
      return false;
    }
    if (!*result) return false;
    value = std::move(**result);
    return true;
  }

  // The bitwise |= always calls text, so every element is visited even after an earlier one
  // changed.
  bool texts(std::vector<std::string>& values) {
    bool changed = false;
    for (std::string& value : values) changed |= text(value);
    return changed;
  }

  // Bytes are masked only when they are UTF-8 text; the result stays bytes.
  bool bytes(Bytes& value) {
    // Bytes that are not valid UTF-8 count as unchanged rather than as a failure, and the engine
    // never sees them.
    if (failed_ || value.empty()) return false;
    const std::string_view view = as_view(value);
    if (!simdjson::validate_utf8(view.data(), view.size())) return false;
    auto result = engine_.mask_text(view);
    if (!result) {
      failed_ = true;
      return false;
    }
    if (!*result) return false;
    value = to_bytes(**result);
    return true;
  }

  // Dispatches on the variant's alternative: strings and bytes are masked, arrays recurse element
  // by element, key-value lists go through attributes, and any other alternative (bools, numbers)
  // returns false. Recursion depth follows the nesting depth of the value.
  template <class Any>
  bool any(Any& value) {
    using Types = ValueTypes<Any>;
    if (auto* s = std::get_if<std::string>(&value.value)) return text(*s);
    if (auto* b = std::get_if<Bytes>(&value.value)) return bytes(*b);
    if (auto* array = std::get_if<typename Types::Array>(&value.value)) {
      bool changed = false;
      for (Any& element : array->values) changed |= any(element);
      return changed;
    }
    // A nested key-value list recurses through attributes, which calls any again for each present
    // value.
    if (auto* list = std::get_if<typename Types::List>(&value.value)) return attributes(list->values);
    return false;
  }

  // Values only: keys are never masked.
  template <class KeyValue>
  bool attributes(std::vector<KeyValue>& values) {
    bool changed = false;
    // Entries without a value are skipped; the key is never passed to the engine.
    for (KeyValue& kv : values)
      if (kv.value) changed |= any(*kv.value);
    return changed;
  }

 private:
  const PiiEngine& engine_;
  // Set once and never cleared; a walker is meant for one record or one unguarded value.
  bool failed_ = false;
};

// Texts outside any span or snapshot (header, item header, resource, scope)
// have no record to fall back to: a text that cannot be masked is replaced.
void mask_unguarded(const PiiEngine& engine, std::string& value) {
  // A fresh walker per value means one failure replaces only that value and not its neighbours.
  Walker walker(engine);
  walker.text(value);
  // On failure text leaves the value untouched, so the unmasked text is overwritten here instead.
  if (walker.failed()) value = std::string(kFilterError);
}

void mask_unguarded(const PiiEngine& engine, std::vector<std::string>& values) {
  for (std::string& value : values) mask_unguarded(engine, value);
}

// One walker per attribute: when masking any part of a value fails, the whole value (even a nested
// array or list) becomes the error string, while the key and the other attributes stay.
template <class KeyValue>
void mask_unguarded_attributes(const PiiEngine& engine, std::vector<KeyValue>& values) {
  for (KeyValue& kv : values) {
    if (!kv.value) continue;
    Walker walker(engine);
    walker.any(*kv.value);
    if (walker.failed()) kv.value->value = std::string(kFilterError);
  }
}

// ---------------------------------------------------------------- envelope

bool mask_span_fields(Walker& w, v1::Span& span) {
  // Each field is joined with |=, so all are visited; once the walker has failed, the remaining
  // calls return false at once. Ids, kind and times are not text fields and are never masked.
  bool changed = w.text(span.name);
  if (span.status) changed |= w.text(span.status->message);
  changed |= w.attributes(span.extra);
  for (v1::SpanEvent& event : span.events) {
    changed |= w.text(event.name);
    changed |= w.attributes(event.attributes);
  }
  for (v1::SpanLink& link : span.links) changed |= w.attributes(link.attributes);
  changed |= w.bytes(span.input_data);
  changed |= w.bytes(span.output_data);
  if (span.transport) {
    v1::TransportAttributes& t = *span.transport;
    changed |= w.text(t.connection_id);
    changed |= w.text(t.request_blob_ref);
    changed |= w.text(t.response_blob_ref);
    if (t.http) {
      changed |= w.text(t.http->method);
      changed |= w.text(t.http->url);
    }
    if (t.grpc) {
      changed |= w.text(t.grpc->service);
      changed |= w.text(t.grpc->method);
      changed |= w.text(t.grpc->encoding);
      changed |= w.text(t.grpc->decoded_payload);
    }
    if (t.websocket) changed |= w.text(t.websocket->direction);
    if (t.mcp) {
      changed |= w.text(t.mcp->rpc_method);
      changed |= w.text(t.mcp->rpc_id);
    }
    if (t.sse) changed |= w.text(t.sse->event_type);
    if (t.a2a) {
      changed |= w.text(t.a2a->task_id);
      changed |= w.text(t.a2a->transport);
    }
  }
  changed |= w.text(span.error_type);
  changed |= w.text(span.server_address);
  changed |= w.text(span.workflow_name);
  if (span.call_site) {
    changed |= w.text(span.call_site->file);
    changed |= w.text(span.call_site->function);
    changed |= w.text(span.call_site->module);
  }
  if (span.conversation) {
    changed |= w.text(span.conversation->conversation_id);
    changed |= w.text(span.conversation->session_id);
  }
  if (span.correlation) {
    changed |= w.text(span.correlation->operation_id);
    changed |= w.text(span.correlation->request_id);
    changed |= w.text(span.correlation->attempt_id);
  }
  return changed;
}

// The skeleton keeps only ids, kind and timing, moved out of the old span; all captured content is
// dropped by default construction. The error name and redacted flag let the receiver see that the
// span existed but was withheld.
void replace_span(v1::Span& span) {
  v1::Span skeleton;
  skeleton.trace_id = std::move(span.trace_id);
  skeleton.span_id = std::move(span.span_id);
  skeleton.parent_span_id = std::move(span.parent_span_id);
  skeleton.kind = span.kind;
  skeleton.start_time_unix_nano = span.start_time_unix_nano;
  skeleton.end_time_unix_nano = span.end_time_unix_nano;
  skeleton.name = std::string(kFilterError);
  // emplace builds a new capture_integrity, so nothing from the old one is carried over.
  skeleton.capture_integrity.emplace().redacted = true;
  span = std::move(skeleton);
}

// Masks one record's fields with a fresh walker. nullopt when masking failed
// (the caller then replaces the record: fail closed), else whether anything
// was masked.
template <class Record, class MaskFields>
std::optional<bool> mask_fail_closed(const PiiEngine& engine, Record& record, MaskFields mask_fields) noexcept {
  // Any exception from the engine or from allocation is treated like a reported failure, so
  // nothing escapes the noexcept and the record still fails closed.
  try {
    Walker walker(engine);
    const bool changed = mask_fields(walker, record);
    if (walker.failed()) return std::nullopt;
    return changed;
  } catch (...) {
    return std::nullopt;
  }
}

void mask_span(const PiiEngine& engine, v1::Span& span) {
  // Three cases: nullopt replaces the span, true marks it redacted, and false leaves it exactly as
  // it was.
  const auto changed = mask_fail_closed(engine, span, mask_span_fields);
  if (!changed) {
    replace_span(span);
  } else if (*changed) {
    // The existing capture_integrity is kept when present, and only its redacted flag is set.
    if (!span.capture_integrity) span.capture_integrity.emplace();
    span.capture_integrity->redacted = true;
  }
}

// The results of the individual calls are ignored because a snapshot carries no redacted mark;
// only the walker's failure state matters.
void mask_snapshot_fields(Walker& w, v1::StateSnapshot& snapshot) {
  w.attributes(snapshot.attributes);
  w.bytes(snapshot.conversation_state);
  for (v1::InputRef& ref : snapshot.input_refs) {
    w.text(ref.key);
    w.text(ref.content_hash);
    w.text(ref.blob_ref);
  }
  if (snapshot.tool_definitions) {
    for (v1::ToolDefinition& tool : snapshot.tool_definitions->tools) {
      w.text(tool.name);
      w.text(tool.description);
      w.bytes(tool.parameters_schema);
      w.text(tool.version);
      w.text(tool.type);
      w.text(tool.hash);
    }
    w.text(snapshot.tool_definitions->set_hash);
  }
}

void replace_snapshot(v1::StateSnapshot& snapshot) {
  v1::StateSnapshot skeleton;
  skeleton.trace_id = std::move(snapshot.trace_id);
  skeleton.span_id = std::move(snapshot.span_id);
  skeleton.timestamp_ns = snapshot.timestamp_ns;
  skeleton.snapshot_type = snapshot.snapshot_type;
  skeleton.turn_index = snapshot.turn_index;
  // The error text stands in for the conversation state, which is the snapshot's main content.
  skeleton.conversation_state = to_bytes(kFilterError);
  snapshot = std::move(skeleton);
}

void mask_snapshot(const PiiEngine& engine, v1::StateSnapshot& snapshot) {
  // The lambda's constant true is never used; mask_snapshot only checks for nullopt.
  const auto masked = mask_fail_closed(engine, snapshot, [](Walker& w, v1::StateSnapshot& s) {
    mask_snapshot_fields(w, s);
    return true;
  });
  if (!masked) replace_snapshot(snapshot);
}

// ---------------------------------------------------------------- OTLP

otlp::KeyValue redacted_marker() {
  otlp::KeyValue marker;
  marker.key = std::string(kRedactedKey);
  // emplace creates the AnyValue, and assigning true makes its variant hold a bool.
  marker.value.emplace().value = true;
  return marker;
}

bool mask_otlp_span_fields(Walker& w, otlp::Span& span) {
  // trace_state and link trace_state are treated as text and masked too; ids, kind and times are
  // left alone.
  bool changed = w.text(span.trace_state);
  changed |= w.text(span.name);
  changed |= w.attributes(span.attributes);
  for (otlp::SpanEvent& event : span.events) {
    changed |= w.text(event.name);
    changed |= w.attributes(event.attributes);
  }
  for (otlp::SpanLink& link : span.links) {
    changed |= w.text(link.trace_state);
    changed |= w.attributes(link.attributes);
  }
  if (span.status) changed |= w.text(span.status->message);
  return changed;
}

void replace_otlp_span(otlp::Span& span) {
  otlp::Span skeleton;
  skeleton.trace_id = std::move(span.trace_id);
  skeleton.span_id = std::move(span.span_id);
  skeleton.parent_span_id = std::move(span.parent_span_id);
  skeleton.kind = span.kind;
  skeleton.start_time_unix_nano = span.start_time_unix_nano;
  skeleton.end_time_unix_nano = span.end_time_unix_nano;
  skeleton.name = std::string(kFilterError);
  // The marker is the skeleton's only attribute.
  skeleton.attributes.push_back(redacted_marker());
  span = std::move(skeleton);
}

void mask_otlp_span(const PiiEngine& engine, otlp::Span& span) {
  const auto changed = mask_fail_closed(engine, span, mask_otlp_span_fields);
  if (!changed) {
    replace_otlp_span(span);
  } else if (*changed) {
    // The marker is appended after the span's existing attributes.
    span.attributes.push_back(redacted_marker());
  }
}

}  // namespace

// Uses one walker for the whole value, so after a failure the value may be partly masked; the
// caller decides what to do with it.
bool mask_any(const PiiEngine& engine, v1::AnyValue& value, bool& failed) {
  Walker walker(engine);
  const bool changed = walker.any(value);
  failed = walker.failed();
  return changed;
}

bool mask_otlp_any(const PiiEngine& engine, otlp::AnyValue& value, bool& failed) {
  Walker walker(engine);
  const bool changed = walker.any(value);
  failed = walker.failed();
  return changed;
}

// Header texts are masked without a record to fall back on; each item's header type is masked the
// same way, then its payload fails closed. Payloads that are neither a span nor a snapshot are
// left untouched.
void mask_envelope(const PiiEngine& engine, v1::Envelope& envelope) {
  if (envelope.header) {
    v1::EnvelopeHeader& header = *envelope.header;
    mask_unguarded(engine, header.event_id);
    if (header.resource) {
      mask_unguarded(engine, header.resource->service_name);
      mask_unguarded(engine, header.resource->release);
      mask_unguarded(engine, header.resource->environment);
    }
    if (header.sdk) {
      v1::SdkInfo& sdk = *header.sdk;
      // Iterates over pointers so the five single strings share one call site.
      for (std::string* text : {&sdk.name, &sdk.version, &sdk.python_version, &sdk.os, &sdk.arch})
        mask_unguarded(engine, *text);
      mask_unguarded(engine, sdk.adapters);
      mask_unguarded(engine, sdk.interceptors);
      mask_unguarded(engine, sdk.otel_semconv_version);
      mask_unguarded(engine, sdk.shell);
    }
    // The api_key is the kit's own credential for the receiver: never masked.
  }
  for (v1::EnvelopeItem& item : envelope.items) {
    if (item.header) mask_unguarded(engine, item.header->type);
    if (auto* span = std::get_if<v1::Span>(&item.payload)) {
      mask_span(engine, *span);
    } else if (auto* snapshot = std::get_if<v1::StateSnapshot>(&item.payload)) {
      mask_snapshot(engine, *snapshot);
    }
  }
}

// Resource attributes, schema URLs and scope name, version and attributes are masked value by
// value; every span is masked as its own fail-closed record.
void mask_otlp(const PiiEngine& engine, otlp::ExportTraceServiceRequest& request) {
  for (otlp::ResourceSpans& resource_spans : request.resource_spans) {
    if (resource_spans.resource) mask_unguarded_attributes(engine, resource_spans.resource->attributes);
    mask_unguarded(engine, resource_spans.schema_url);
    for (otlp::ScopeSpans& scope_spans : resource_spans.scope_spans) {
      if (scope_spans.scope) {
        mask_unguarded(engine, scope_spans.scope->name);
        mask_unguarded(engine, scope_spans.scope->version);
        mask_unguarded_attributes(engine, scope_spans.scope->attributes);
      }
      mask_unguarded(engine, scope_spans.schema_url);
      for (otlp::Span& span : scope_spans.spans) mask_otlp_span(engine, span);
    }
  }
}

}  // namespace velmor::pii
