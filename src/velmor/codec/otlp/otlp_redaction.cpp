/*
 * Masks personal data in a mapped OTLP request in place. mask_request masks resource and scope
 * texts and attribute values with the unguarded helpers, then hands each span to mask_span.
 * mask_span runs mask_span_fields under pii::mask_fail_closed and picks one of three outcomes: a
 * failed walk swaps in the span's skeleton, a change appends the marker, and no change leaves the
 * span as it was. redact_request first obtains the engine for the mode and walks only when it gets
 * one.
 */
#include "velmor/codec/otlp/otlp_redaction.hpp"

#include <optional>
#include <string>
#include <utility>

#include "velmor/pii/record_walker.hpp"

namespace velmor::otlp {
namespace {

KeyValue redacted_marker() {
  KeyValue marker;
  marker.key = std::string(kRedactedKey);
  marker.value.emplace().value = true;
  return marker;
}

bool mask_span_fields(pii::RecordWalker& w, Span& span) {
  // Uses |= rather than || so every field is walked even after an earlier one changed; the result
  // is whether any of them did.
  bool changed = w.text(span.trace_state);
  changed |= w.text(span.name);
  changed |= w.attributes(span.attributes);
  for (SpanEvent& event : span.events) {
    changed |= w.text(event.name);
    changed |= w.attributes(event.attributes);
  }
  for (SpanLink& link : span.links) {
    changed |= w.text(link.trace_state);
    changed |= w.attributes(link.attributes);
  }
  if (span.status) changed |= w.text(span.status->message);
  return changed;
}

void replace_span(Span& span) {
  // The skeleton is built from the span before the move assignment overwrites every field of it.
  Span skeleton = pii::span_skeleton(span);
  skeleton.attributes.push_back(redacted_marker());
  span = std::move(skeleton);
}

void mask_span(const pii::PiiEngine& engine, Span& span) {
  const auto changed = pii::mask_fail_closed(engine, span, mask_span_fields);
  if (!changed) {
    replace_span(span);
  } else if (*changed) {
    span.attributes.push_back(redacted_marker());
  }
}

}  // namespace

void mask_request(const pii::PiiEngine& engine, ExportTraceServiceRequest& request) {
  for (ResourceSpans& resource_spans : request.resource_spans) {
    if (resource_spans.resource) pii::mask_unguarded_attributes(engine, resource_spans.resource->attributes);
    pii::mask_unguarded(engine, resource_spans.schema_url);
    for (ScopeSpans& scope_spans : resource_spans.scope_spans) {
      if (scope_spans.scope) {
        pii::mask_unguarded(engine, scope_spans.scope->name);
        pii::mask_unguarded(engine, scope_spans.scope->version);
        pii::mask_unguarded_attributes(engine, scope_spans.scope->attributes);
      }
      pii::mask_unguarded(engine, scope_spans.schema_url);
      for (Span& span : scope_spans.spans) mask_span(engine, span);
    }
  }
}

velmor::Status<std::string> redact_request(ExportTraceServiceRequest& request, codec::PiiMode mode,
                                           const std::vector<std::string>& disabled) {
  auto engine = codec::masking_engine(mode, disabled);
  if (!engine) return unexpected(std::move(engine.error()));
  // The engine result can hold no engine; the request is then left unmasked and the call still
  // succeeds.
  if (*engine) mask_request(**engine, request);
  return Ok{};
}

}  // namespace velmor::otlp
