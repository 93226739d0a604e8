// Envelope -> OTLP trace export request. The mapping consumes the envelope:
// ids, texts, payloads and attribute lists are moved, not copied. It never
// fails: whatever the envelope holds is carried over or left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/codec/otlp/otlp_schema.hpp"
#include "velmor/codec/otlp/otlp_span_view.hpp"
#include "velmor/codec/schema.hpp"
#include "velmor/codec/vocab.hpp"

namespace velmor::otlp {

// The exporting kit, named in the resource and the instrumentation scope.
struct SdkIdentity {
  std::string_view language;    // "python"
  std::string_view scope_name;  // "velmor.python"
};

inline constexpr SdkIdentity kPythonSdk{"python", "velmor.python"};

// Attribute keys shared with the caps, the splitter and the masking walk.
inline constexpr std::string_view kLimitationsKey = "velmor.limitations";
inline constexpr std::string_view kInputDataKey = "velmor.input_data";
inline constexpr std::string_view kOutputDataKey = "velmor.output_data";
inline constexpr std::string_view kToolArgumentsKey = "gen_ai.tool.call.arguments";
inline constexpr std::string_view kToolResultKey = "gen_ai.tool.call.result";

// The float stored by the envelope as the double a reader expects: 0.9f
// becomes 0.9, not 0.8999999761581421.
double float_to_double(float value) noexcept;

// What a span's `extra` says about its OTLP form, read before the list is
// moved: the "<operation> <model>" name of a model call, and whether the span
// is a tool call (whose payloads travel under the tool-call keys).
struct SpanTraits {
  std::optional<std::string> model_name;
  bool tool_call = false;
};
SpanTraits span_traits(const std::vector<v1::KeyValue>& extra);
SpanTraits span_traits(ViewRange extra, const ViewStore& store);

// The resource and scope every span of the envelope's request shares.
struct ResourceAndScope {
  Resource resource;
  InstrumentationScope scope;
};
ResourceAndScope resource_and_scope(std::optional<v1::EnvelopeHeader>& header, const SdkIdentity& sdk);

// The OTLP span's attribute rows after `extra`, in order, from the span's
// own fields (`SpanRef` is v1::Span, const v1::Span or const SpanView,
// whose fields are views). The sink receives
//   text(key, field)       a text field of the span (`std::string&`, movable; a view of a SpanView)
//   view(key, text)        any other text (`std::string_view`), copied if kept
//   integer(key, value), boolean(key, value), real(key, value)
//   bytes(key, field)      a byte field of the span (`Bytes&`, movable; a view of a SpanView)
//   names(codes)           "velmor.limitations" from the limitation codes
// and answers name(enumeration, number) with the value name (codec::value_name),
// valid until its next call. Keys are string literals.
template <class SpanRef, class Sink>
void field_rows(SpanRef& span, bool tool_call, Sink& sink) {
  if (!span.server_address.empty()) sink.text("server.address", span.server_address);
  if (span.server_port != 0) sink.integer("server.port", span.server_port);
  if (span.transport) {
    auto& transport = *span.transport;
    const std::string_view protocol = sink.name(codec::kProtocol, transport.protocol);
    if (protocol == "sse") {
      // Server-sent events ride on HTTP; the stream flavour gets its own key.
      sink.view("network.protocol.name", "http");
      sink.view("velmor.transport.protocol", "sse");
    } else {
      sink.view("network.protocol.name", protocol);
    }
    if (transport.http) {
      auto& http = *transport.http;
      sink.text("http.request.method", http.method);
      sink.integer("http.response.status_code", http.status_code);
      // The url without its query and fragment.
      std::size_t end = 0;
      while (end < http.url.size() && http.url[end] != '?' && http.url[end] != '#') ++end;
      if (end != 0) sink.view("url.full", std::string_view(http.url).substr(0, end));
    }
  }
  if (!span.input_data.empty()) sink.bytes(tool_call ? kToolArgumentsKey : kInputDataKey, span.input_data);
  if (!span.output_data.empty()) sink.bytes(tool_call ? kToolResultKey : kOutputDataKey, span.output_data);
  if (span.correlation) {
    auto& correlation = *span.correlation;
    const std::string_view source = sink.name(codec::kParentSource, correlation.parent_source);
    if (!source.empty()) sink.view("velmor.parent_source", source);
    sink.real("velmor.parent_confidence", float_to_double(correlation.confidence));
    if (!correlation.request_id.empty()) sink.text("velmor.correlation.request_id", correlation.request_id);
    if (!correlation.operation_id.empty()) sink.text("velmor.correlation.operation_id", correlation.operation_id);
    if (!correlation.attempt_id.empty()) sink.text("velmor.correlation.attempt_id", correlation.attempt_id);
  }
  if (span.capture_integrity) {
    const v1::CaptureIntegrity& integrity = *span.capture_integrity;
    if (!integrity.limitation_codes.empty()) sink.names(integrity.limitation_codes);
    sink.boolean("velmor.capture.request_headers", integrity.request_headers_captured);
    sink.boolean("velmor.capture.request_body", integrity.request_body_captured);
    sink.boolean("velmor.capture.response_headers", integrity.response_headers_captured);
    sink.boolean("velmor.capture.response_body", integrity.response_body_captured);
    if (integrity.truncated) sink.boolean("velmor.capture.truncated", true);
    if (integrity.redacted) sink.boolean("velmor.capture.redacted", true);
    if (integrity.dropped_chunk_count > 0) sink.integer("velmor.capture.dropped_chunks", integrity.dropped_chunk_count);
  }
  if (!span.error_type.empty()) sink.text("error.type", span.error_type);
}

// The OTLP numbers of the envelope's span kinds and status codes.
std::int32_t span_kind(std::int32_t kind) noexcept;
std::int32_t status_code(std::int32_t code) noexcept;

// One ResourceSpans with one ScopeSpans holding the span items in order, or
// an empty request when the envelope holds no span.
ExportTraceServiceRequest envelope_to_traces(v1::Envelope&& envelope, const SdkIdentity& sdk);

Span span(v1::Span&& source);
SpanEvent event(v1::SpanEvent&& source);
SpanLink link(v1::SpanLink&& source);

KeyValue key_value(v1::KeyValue&& source);
AnyValue any_value(v1::AnyValue&& source);

KeyValue kv_str(std::string key, std::string value);
// "velmor.limitations" = an array holding one string per text, in order.
KeyValue kv_strs(std::vector<std::string> values);

}  // namespace velmor::otlp
