/*
 * Applies the pii_mode masking to a converted envelope. Header texts are masked directly with
 * pii::mask_unguarded. Each span and state snapshot item is masked through pii::mask_fail_closed
 * with a field walk, and a failed walk swaps that record for a skeleton. redact_envelope obtains
 * the engine for the mode and the disabled categories and hands it to mask_envelope, which pairs
 * each item kind with its walk and its fallback.
 */
#include "velmor/codec/envelope_redaction.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "velmor/pii/record_walker.hpp"

namespace velmor::codec {
namespace {

// Reports whether any walked field changed. Each step uses |= rather than ||, so every later field
// is still visited and masked after the first change; short-circuiting would stop the walk early.
bool mask_span_fields(pii::RecordWalker& w, v1::Span& span) {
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

void replace_span(v1::Span& span) {
  v1::Span skeleton = pii::span_skeleton(span);
  // emplace() replaces any capture_integrity the skeleton carries with a default one before
  // redacted is set, so the skeleton holds only that flag.
  skeleton.capture_integrity.emplace().redacted = true;
  span = std::move(skeleton);
}

void mask_span(const pii::PiiEngine& engine, v1::Span& span) {
  // An empty result means the walk failed, and the span becomes a flagged skeleton. Otherwise the
  // held bool says whether any text changed, and only then is redacted set, creating
  // capture_integrity when absent; an unchanged span gets no flag.
  const auto changed = pii::mask_fail_closed(engine, span, mask_span_fields);
  if (!changed) {
    replace_span(span);
  } else if (*changed) {
    if (!span.capture_integrity) span.capture_integrity.emplace();
    span.capture_integrity->redacted = true;
  }
}

void mask_snapshot_fields(pii::RecordWalker& w, v1::StateSnapshot& snapshot) {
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
  // Keeps only the identifying fields (trace and span ids, timestamp, type and turn index) and
  // puts pii::kFilterError in conversation_state. The ids are moved out because the whole snapshot
  // is overwritten right after.
  v1::StateSnapshot skeleton;
  skeleton.trace_id = std::move(snapshot.trace_id);
  skeleton.span_id = std::move(snapshot.span_id);
  skeleton.timestamp_ns = snapshot.timestamp_ns;
  skeleton.snapshot_type = snapshot.snapshot_type;
  skeleton.turn_index = snapshot.turn_index;
  skeleton.conversation_state = to_bytes(pii::kFilterError);
  snapshot = std::move(skeleton);
}

void mask_snapshot(const pii::PiiEngine& engine, v1::StateSnapshot& snapshot) {
  // The walk always reports true, so no change is recorded for snapshots and nothing is flagged.
  // Only a failed walk has an effect, and it leads to replace_snapshot.
  const auto masked = pii::mask_fail_closed(engine, snapshot, [](pii::RecordWalker& w, v1::StateSnapshot& s) {
    mask_snapshot_fields(w, s);
    return true;
  });
  if (!masked) replace_snapshot(snapshot);
}

}  // namespace

void mask_envelope(const pii::PiiEngine& engine, v1::Envelope& envelope) {
  if (envelope.header) {
    v1::EnvelopeHeader& header = *envelope.header;
    pii::mask_unguarded(engine, header.event_id);
    if (header.resource) {
      pii::mask_unguarded(engine, header.resource->service_name);
      pii::mask_unguarded(engine, header.resource->release);
      pii::mask_unguarded(engine, header.resource->environment);
    }
    if (header.sdk) {
      v1::SdkInfo& sdk = *header.sdk;
      // The five plain strings of the SDK record are taken by pointer, so one loop masks each in
      // place; the remaining fields get separate calls.
      for (std::string* text : {&sdk.name, &sdk.version, &sdk.python_version, &sdk.os, &sdk.arch})
        pii::mask_unguarded(engine, *text);
      pii::mask_unguarded(engine, sdk.adapters);
      pii::mask_unguarded(engine, sdk.interceptors);
      pii::mask_unguarded(engine, sdk.otel_semconv_version);
      pii::mask_unguarded(engine, sdk.shell);
    }
    // The api_key is the kit's own credential for the receiver: never masked.
  }
  // Each item's header type is masked. Payloads other than a Span or a StateSnapshot are left
  // untouched.
  for (v1::EnvelopeItem& item : envelope.items) {
    if (item.header) pii::mask_unguarded(engine, item.header->type);
    if (auto* span = std::get_if<v1::Span>(&item.payload)) {
      mask_span(engine, *span);
    } else if (auto* snapshot = std::get_if<v1::StateSnapshot>(&item.payload)) {
      mask_snapshot(engine, *snapshot);
    }
  }
}

Status<std::string> redact_envelope(v1::Envelope& envelope, PiiMode mode, const std::vector<std::string>& disabled) {
  // An engine error is passed on unchanged. A successful result that holds no engine leaves the
  // envelope as it is, with nothing masked.
  auto engine = masking_engine(mode, disabled);
  if (!engine) return unexpected(std::move(engine.error()));
  if (*engine) mask_envelope(**engine, envelope);
  return Ok{};
}

}  // namespace velmor::codec
