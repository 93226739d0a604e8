#include "velmor/codec/otlp/otlp_map.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>

#include "velmor/codec/vocab.hpp"

namespace velmor::otlp {

namespace {

constexpr std::string_view kOperationKey = "gen_ai.operation.name";
constexpr std::string_view kRequestModelKey = "gen_ai.request.model";
constexpr std::string_view kResponseModelKey = "gen_ai.response.model";

// The first entry with exactly this key, if any.
const v1::KeyValue* find_first(const std::vector<v1::KeyValue>& entries, std::string_view key) noexcept {
  for (const v1::KeyValue& entry : entries) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

const std::string* string_value(const v1::KeyValue* entry) noexcept {
  if (entry == nullptr || !entry->value) return nullptr;
  return std::get_if<std::string>(&entry->value->value);
}

const std::string* non_empty_string(const v1::KeyValue* entry) noexcept {
  const std::string* text = string_value(entry);
  return text != nullptr && !text->empty() ? text : nullptr;
}

// Operations whose spans are named "<operation> <model>".
bool names_by_model(std::string_view operation) noexcept {
  const std::optional<std::int32_t> number = codec::to_proto(codec::kOperationName, operation);
  if (!number) return false;
  switch (*number) {
    case v1::OPERATION_NAME_CHAT:
    case v1::OPERATION_NAME_TEXT_COMPLETION:
    case v1::OPERATION_NAME_EMBEDDINGS:
    case v1::OPERATION_NAME_GENERATE_CONTENT: return true;
    default: return false;
  }
}

std::int32_t span_kind(std::int32_t kind) noexcept {
  switch (kind) {
    case v1::SPAN_KIND_INTERNAL: return SPAN_KIND_INTERNAL;
    case v1::SPAN_KIND_CLIENT: return SPAN_KIND_CLIENT;
    case v1::SPAN_KIND_SERVER: return SPAN_KIND_SERVER;
    case v1::SPAN_KIND_PRODUCER: return SPAN_KIND_PRODUCER;
    case v1::SPAN_KIND_CONSUMER: return SPAN_KIND_CONSUMER;
    default: return SPAN_KIND_UNSPECIFIED;
  }
}

std::int32_t status_code(std::int32_t code) noexcept {
  switch (code) {
    case v1::STATUS_CODE_OK: return STATUS_CODE_OK;
    case v1::STATUS_CODE_ERROR: return STATUS_CODE_ERROR;
    default: return STATUS_CODE_UNSET;
  }
}

template <class V>
KeyValue kv(std::string_view key, V&& value) {
  KeyValue entry{std::string(key), AnyValue{}};
  entry.value->value = std::forward<V>(value);
  return entry;
}

KeyValue kv_int(std::string_view key, std::int64_t value) { return kv(key, value); }
KeyValue kv_bool(std::string_view key, bool value) { return kv(key, value); }
KeyValue kv_double(std::string_view key, double value) { return kv(key, value); }
KeyValue kv_bytes(std::string_view key, Bytes&& value) { return kv(key, std::move(value)); }

std::vector<KeyValue> key_values(std::vector<v1::KeyValue>&& source) {
  std::vector<KeyValue> out;
  out.reserve(source.size());
  for (v1::KeyValue& entry : source) out.push_back(key_value(std::move(entry)));
  return out;
}

// The url without its query and fragment.
std::string_view url_without_query(std::string_view url) noexcept { return url.substr(0, url.find_first_of("?#")); }

void append_transport(std::vector<KeyValue>& attributes, v1::TransportAttributes& transport) {
  std::string protocol = codec::protocol_name(transport.protocol);
  if (protocol == "sse") {
    // Server-sent events ride on HTTP; the stream flavour gets its own key.
    attributes.push_back(kv_str("network.protocol.name", "http"));
    attributes.push_back(kv_str("velmor.transport.protocol", "sse"));
  } else {
    attributes.push_back(kv_str("network.protocol.name", std::move(protocol)));
  }
  if (transport.http) {
    v1::HttpMeta& http = *transport.http;
    attributes.push_back(kv_str("http.request.method", std::move(http.method)));
    attributes.push_back(kv_int("http.response.status_code", http.status_code));
    const std::string_view url = url_without_query(http.url);
    if (!url.empty()) attributes.push_back(kv_str("url.full", std::string(url)));
  }
}

void append_correlation(std::vector<KeyValue>& attributes, v1::CorrelationInfo& correlation) {
  std::string source = codec::parent_source_name(correlation.parent_source);
  if (!source.empty()) attributes.push_back(kv_str("velmor.parent_source", std::move(source)));
  attributes.push_back(kv_double("velmor.parent_confidence", float_to_double(correlation.confidence)));
  if (!correlation.request_id.empty()) {
    attributes.push_back(kv_str("velmor.correlation.request_id", std::move(correlation.request_id)));
  }
  if (!correlation.operation_id.empty()) {
    attributes.push_back(kv_str("velmor.correlation.operation_id", std::move(correlation.operation_id)));
  }
  if (!correlation.attempt_id.empty()) {
    attributes.push_back(kv_str("velmor.correlation.attempt_id", std::move(correlation.attempt_id)));
  }
}

void append_integrity(std::vector<KeyValue>& attributes, const v1::CaptureIntegrity& integrity) {
  if (!integrity.limitation_codes.empty()) {
    std::vector<std::string> names;
    names.reserve(integrity.limitation_codes.size());
    for (std::int32_t code : integrity.limitation_codes) names.push_back(codec::limitation_name(code));
    attributes.push_back(kv_strs(std::move(names)));
  }
  attributes.push_back(kv_bool("velmor.capture.request_headers", integrity.request_headers_captured));
  attributes.push_back(kv_bool("velmor.capture.request_body", integrity.request_body_captured));
  attributes.push_back(kv_bool("velmor.capture.response_headers", integrity.response_headers_captured));
  attributes.push_back(kv_bool("velmor.capture.response_body", integrity.response_body_captured));
  if (integrity.truncated) attributes.push_back(kv_bool("velmor.capture.truncated", true));
  if (integrity.redacted) attributes.push_back(kv_bool("velmor.capture.redacted", true));
  if (integrity.dropped_chunk_count > 0) {
    attributes.push_back(kv_int("velmor.capture.dropped_chunks", integrity.dropped_chunk_count));
  }
}

}  // namespace

double float_to_double(float value) noexcept {
  char text[64];
  const auto written = std::to_chars(text, text + sizeof text, value);
  if (written.ec == std::errc{}) {
    double parsed = 0;
    const auto read = std::from_chars(text, written.ptr, parsed);
    if (read.ec == std::errc{} && read.ptr == written.ptr) return parsed;
  }
  return static_cast<double>(value);
}

KeyValue kv_str(std::string key, std::string value) {
  KeyValue entry{std::move(key), AnyValue{}};
  entry.value->value = std::move(value);
  return entry;
}

KeyValue kv_strs(std::vector<std::string> values) {
  ArrayValue array;
  array.values.reserve(values.size());
  for (std::string& text : values) array.values.push_back(AnyValue{std::move(text)});
  return kv(kLimitationsKey, std::move(array));
}

AnyValue any_value(v1::AnyValue&& source) {
  AnyValue out;
  std::visit(
      [&]<class V>(V& value) {
        if constexpr (std::same_as<V, v1::ArrayValue>) {
          ArrayValue array;
          array.values.reserve(value.values.size());
          for (v1::AnyValue& element : value.values) array.values.push_back(any_value(std::move(element)));
          out.value = std::move(array);
        } else if constexpr (std::same_as<V, v1::KeyValueList>) {
          out.value = KeyValueList{key_values(std::move(value.values))};
        } else {
          out.value = std::move(value);  // the scalar kinds and "no value" share their C++ types
        }
      },
      source.value);
  return out;
}

KeyValue key_value(v1::KeyValue&& source) {
  KeyValue out{std::move(source.key), std::nullopt};
  if (source.value) out.value = any_value(std::move(*source.value));
  return out;
}

SpanEvent event(v1::SpanEvent&& source) {
  SpanEvent out;
  out.time_unix_nano = source.time_unix_nano;
  out.name = std::move(source.name);
  out.attributes = key_values(std::move(source.attributes));
  return out;
}

SpanLink link(v1::SpanLink&& source) {
  SpanLink out;
  out.trace_id = std::move(source.trace_id);
  out.span_id = std::move(source.span_id);
  out.attributes = key_values(std::move(source.attributes));
  std::string reason = codec::link_reason_name(source.reason);
  if (!reason.empty()) out.attributes.push_back(kv_str("velmor.link.reason", std::move(reason)));
  return out;
}

Span span(v1::Span&& source) {
  Span out;
  out.trace_id = std::move(source.trace_id);
  out.span_id = std::move(source.span_id);
  out.parent_span_id = std::move(source.parent_span_id);
  out.kind = span_kind(source.kind);
  out.start_time_unix_nano = source.start_time_unix_nano;
  out.end_time_unix_nano = source.end_time_unix_nano;

  // Everything read by key from `extra` is settled before the list is moved.
  const std::string* operation = non_empty_string(find_first(source.extra, kOperationKey));
  out.name = std::move(source.name);
  if (operation != nullptr && names_by_model(*operation)) {
    const std::string* model = non_empty_string(find_first(source.extra, kRequestModelKey));
    if (model == nullptr) model = non_empty_string(find_first(source.extra, kResponseModelKey));
    if (model != nullptr) out.name = *operation + " " + *model;
  }
  const bool tool_call = operation != nullptr && *operation == "execute_tool";

  std::vector<KeyValue>& attributes = out.attributes;
  attributes.reserve(source.extra.size() + 24);
  for (v1::KeyValue& entry : source.extra) attributes.push_back(key_value(std::move(entry)));
  if (!source.server_address.empty()) {
    attributes.push_back(kv_str("server.address", std::move(source.server_address)));
  }
  if (source.server_port != 0) attributes.push_back(kv_int("server.port", source.server_port));
  if (source.transport) append_transport(attributes, *source.transport);
  if (!source.input_data.empty()) {
    attributes.push_back(kv_bytes(tool_call ? kToolArgumentsKey : kInputDataKey, std::move(source.input_data)));
  }
  if (!source.output_data.empty()) {
    attributes.push_back(kv_bytes(tool_call ? kToolResultKey : kOutputDataKey, std::move(source.output_data)));
  }
  if (source.correlation) append_correlation(attributes, *source.correlation);
  if (source.capture_integrity) append_integrity(attributes, *source.capture_integrity);
  if (!source.error_type.empty()) attributes.push_back(kv_str("error.type", std::move(source.error_type)));

  out.events.reserve(source.events.size());
  for (v1::SpanEvent& item : source.events) out.events.push_back(event(std::move(item)));
  out.links.reserve(source.links.size());
  for (v1::SpanLink& item : source.links) out.links.push_back(link(std::move(item)));

  Status& status = out.status.emplace();
  if (source.status) {
    status.code = status_code(source.status->code);
    status.message = std::move(source.status->message);
  }
  return out;
}

ExportTraceServiceRequest envelope_to_traces(v1::Envelope&& envelope, const SdkIdentity& sdk) {
  ExportTraceServiceRequest request;
  std::vector<Span> spans;
  for (v1::EnvelopeItem& item : envelope.items) {
    if (auto* source = std::get_if<v1::Span>(&item.payload)) spans.push_back(span(std::move(*source)));
  }
  if (spans.empty()) return request;

  const v1::EnvelopeHeader* header = envelope.header ? &*envelope.header : nullptr;
  v1::ResourceInfo* info = header != nullptr && header->resource ? &*envelope.header->resource : nullptr;
  std::string sdk_version = header != nullptr && header->sdk ? header->sdk->version : std::string();

  Resource resource;
  std::vector<KeyValue>& attributes = resource.attributes;
  if (info != nullptr && !info->service_name.empty()) {
    attributes.push_back(kv_str("service.name", std::move(info->service_name)));
  } else {
    attributes.push_back(kv_str("service.name", "unknown_service:" + std::string(sdk.language)));
  }
  attributes.push_back(kv_str("telemetry.sdk.name", "velmor"));
  attributes.push_back(kv_str("telemetry.sdk.version", sdk_version));
  attributes.push_back(kv_str("telemetry.sdk.language", std::string(sdk.language)));
  if (info != nullptr) {
    if (!info->release.empty()) attributes.push_back(kv_str("service.version", std::move(info->release)));
    if (!info->environment.empty()) {
      attributes.push_back(kv_str("deployment.environment.name", std::move(info->environment)));
    }
  }

  InstrumentationScope scope;
  scope.name = std::string(sdk.scope_name);
  scope.version = std::move(sdk_version);

  ResourceSpans& resource_spans = request.resource_spans.emplace_back();
  resource_spans.resource = std::move(resource);
  ScopeSpans& scope_spans = resource_spans.scope_spans.emplace_back();
  scope_spans.scope = std::move(scope);
  scope_spans.spans = std::move(spans);
  return request;
}

}  // namespace velmor::otlp
