#include "velmor/codec/otlp/otlp_export.hpp"

#include <utility>

#include "velmor/codec/otlp/otlp_caps.hpp"
#include "velmor/codec/otlp/otlp_map.hpp"
#include "velmor/codec/otlp/otlp_redaction.hpp"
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
  cap_attribute_values(request, limits);
  strip_bytes_values(request);
  return request;
}

Result<std::unique_ptr<OtlpExport>, std::string> OtlpExport::build(v1::Envelope&& envelope, std::string_view pii_mode,
                                                                   const std::vector<std::string>& pii_disabled,
                                                                   const Limits& limits) {
  std::unique_ptr<OtlpExport> out(new OtlpExport(limits));
  if (pii_mode != "off") {
    auto request = otlp_request(std::move(envelope), pii_mode, pii_disabled, limits);
    if (!request) return unexpected(std::move(request.error()));
    for (ResourceSpans& resource_spans : request->resource_spans) {
      for (ScopeSpans& scope_spans : resource_spans.scope_spans) {
        const Template shape{std::move(resource_spans.schema_url), std::move(scope_spans.schema_url),
                             std::move(resource_spans.resource), std::move(scope_spans.scope)};
        ScopeRun& run = out->runs_.emplace_back(shape, nullptr);
        for (Span& span : scope_spans.spans) run.add_mapped(std::move(span));
      }
    }
    return out;
  }

  out->envelope_ = std::move(envelope);
  std::vector<v1::Span*> spans;
  for (v1::EnvelopeItem& item : out->envelope_.items) {
    if (auto* span = std::get_if<v1::Span>(&item.payload)) spans.push_back(span);
  }
  if (spans.empty()) return out;  // an empty request
  ResourceAndScope shared = resource_and_scope(out->envelope_.header, kPythonSdk);
  ScopeRun& run =
      out->runs_.emplace_back(Template{{}, {}, std::move(shared.resource), std::move(shared.scope)}, &out->direct_);
  out->direct_.reserve(spans.size());
  for (v1::Span* span : spans) {
    if (const auto index = out->direct_.add(*span)) {
      run.add_direct(*index);
    } else {
      Span mapped = otlp::span(std::move(*span));
      cap_span(mapped, limits.max_otlp_attribute_bytes);
      strip_span(mapped);
      run.add_mapped(std::move(mapped));
    }
  }
  return out;
}

std::size_t OtlpExport::size() const noexcept {
  return runs_.empty() ? 0 : runs_.front().request_size(0, runs_.front().span_count());
}

void OtlpExport::write(std::uint8_t* out) {
  if (!runs_.empty()) runs_.front().write_request(0, runs_.front().span_count(), out);
}

Result<Requests, ExportError> OtlpExport::split(bool compress) {
  return encode_requests(runs_, limits_.max_otlp_request_bytes, compress);
}

}  // namespace velmor::otlp
