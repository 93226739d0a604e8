/*
 * Builds the export of one envelope along one of two paths. For any pii_mode other than "off",
 * otlp_request maps, masks, caps and strips the whole envelope, and each resource and scope pair
 * becomes a ScopeRun of mapped spans. For "off", the envelope is kept inside the export, its spans
 * are read as views, and plan() gives each to DirectSpans, mapping, capping and stripping only the
 * spans it declines, all in one run with one shared resource and scope. size, write and split then
 * read runs_.
 */
#include "velmor/codec/otlp/otlp_export.hpp"

#include <utility>

#include "velmor/codec/otlp/otlp_caps.hpp"
#include "velmor/codec/otlp/otlp_map.hpp"
#include "velmor/codec/otlp/otlp_redaction.hpp"
#include "velmor/codec/otlp/spare_vectors.hpp"
#include "velmor/codec/pii_mode.hpp"

namespace velmor::otlp {

Result<ExportTraceServiceRequest, std::string> otlp_request(v1::Envelope&& envelope, std::string_view pii_mode,
                                                            const std::vector<std::string>& pii_disabled,
                                                            const Limits& limits) {
  ExportTraceServiceRequest request = envelope_to_traces(std::move(envelope), kPythonSdk);
  // Masking sees whole values: a cap applied first could cut a finding in
  // half and let its head through unmasked.
  auto mode = codec::parse_pii_mode(pii_mode);
  if (!mode) return unexpected(std::move(mode.error()));
  auto masked = redact_request(request, *mode, pii_disabled);
  if (!masked) return unexpected(std::move(masked.error()));
  // Capping runs after masking and before stripping, matching the order of the direct and fallback
  // paths in plan().
  cap_attribute_values(request, limits);
  strip_bytes_values(request);
  return request;
}

Result<std::unique_ptr<OtlpExport>, std::string> OtlpExport::build(v1::Envelope&& envelope, std::string_view pii_mode,
                                                                   const std::vector<std::string>& pii_disabled,
                                                                   const Limits& limits) {
  std::unique_ptr<OtlpExport> out(new OtlpExport(limits));
  // Any text other than "off" goes through parse_pii_mode, so an unknown mode fails here with its
  // error instead of being exported unmasked.
  if (pii_mode != "off") {
    auto request = otlp_request(std::move(envelope), pii_mode, pii_disabled, limits);
    if (!request) return unexpected(std::move(request.error()));
    for (ResourceSpans& resource_spans : request->resource_spans) {
      for (ScopeSpans& scope_spans : resource_spans.scope_spans) {
        const Template shape{std::move(resource_spans.schema_url), std::move(scope_spans.schema_url),
                             std::move(resource_spans.resource), std::move(scope_spans.scope)};
        // A null DirectSpans, since every span of this run is already a mapped Span.
        ScopeRun& run = out->runs_.emplace_back(shape, nullptr);
        for (Span& span : scope_spans.spans) run.add_mapped(std::move(span));
      }
    }
    return out;
  }

  // The envelope is moved into the export before any view is taken, so the views point into data
  // the export owns and keeps.
  out->envelope_ = std::move(envelope);
  for (v1::EnvelopeItem& item : out->envelope_.items) {
    if (auto* span = std::get_if<v1::Span>(&item.payload)) {
      out->viewed_.spans.push_back(view_span(*span, out->viewed_.store));
    }
  }
  // The header goes where the other build also puts it, so plan() reads the header the same way
  // for both.
  out->viewed_.header = std::move(out->envelope_.header);
  out->plan();
  return out;
}

std::unique_ptr<OtlpExport> OtlpExport::build(ViewedEnvelope&& viewed, const Limits& limits) {
  std::unique_ptr<OtlpExport> out(new OtlpExport(limits));
  out->viewed_ = std::move(viewed);
  out->plan();
  return out;
}

void OtlpExport::plan() {
  // No run is made, so size() gives 0 and write() writes nothing.
  if (viewed_.spans.empty()) return;  // an empty request
  ResourceAndScope shared = resource_and_scope(viewed_.header, kPythonSdk);
  ScopeRun& run = runs_.emplace_back(Template{{}, {}, std::move(shared.resource), std::move(shared.scope)}, &direct_);
  direct_.reserve(viewed_.spans.size());
  for (const SpanView& span : viewed_.spans) {
    if (const auto index = direct_.add(span)) {
      run.add_direct(*index);
    } else {
      // A declined span is rebuilt from its view and goes through the same cap and strip as the
      // mapped path, but no masking, since this path only serves unmasked exports; it stays in its
      // place among the run's spans.
      Span mapped = otlp::span(to_span(span, viewed_.store));
      cap_span(mapped, limits_.max_otlp_attribute_bytes);
      strip_span(mapped);
      run.add_mapped(std::move(mapped));
    }
  }
}

// The view store's entry list memory goes back to the thread's spare for the next export.
OtlpExport::~OtlpExport() { give_back(viewed_.store.entries); }

std::size_t OtlpExport::size() const noexcept {
  // Both size and write cover every span of the first run, from index 0 to its count.
  return runs_.empty() ? 0 : runs_.front().request_size(0, runs_.front().span_count());
}

void OtlpExport::write(std::uint8_t* out) {
  if (!runs_.empty()) runs_.front().write_request(0, runs_.front().span_count(), out);
}

Result<Requests, ExportError> OtlpExport::split(bool compress) {
  return encode_requests(runs_, limits_.max_otlp_request_bytes, compress);
}

}  // namespace velmor::otlp
