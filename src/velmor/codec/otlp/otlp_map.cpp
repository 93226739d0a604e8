/*
 * Turns envelope spans into OTLP structs, moving texts and payloads out of the source instead of
 * copying them. span() copies ids and times, converts kind and status codes, takes its name from
 * the traits read in `extra`, then lays out attributes as the span's own entries followed by the
 * field rows that AttributeSink appends, then events and links. resource_and_scope builds the
 * resource attributes and scope shared by all spans from the header, and envelope_to_traces puts
 * every span under one ResourceSpans with one ScopeSpans. span_traits reads owned entries or views
 * through one template, so both paths name a span alike.
 */
#include "velmor/codec/otlp/otlp_map.hpp"

#include <bit>
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "velmor/codec/vocab.hpp"

namespace velmor::otlp {

namespace {

constexpr std::string_view kOperationKey = "gen_ai.operation.name";
constexpr std::string_view kRequestModelKey = "gen_ai.request.model";
constexpr std::string_view kResponseModelKey = "gen_ai.response.model";

// The text of the first entry keyed `key` among `entries` (read by
// `key_of` and `text_of`, which gives null for a value that is not a
// string), when it is a non-empty string.
template <class Entries, class KeyOf, class TextOf>
std::optional<std::string_view> first_text(const Entries& entries, std::string_view key, KeyOf key_of,
                                           TextOf text_of) noexcept {
  // Only the first entry with the key counts: if it is not a non-empty string the search ends with
  // nothing rather than trying later duplicates, so entries [op: 3, op: "chat"] give nothing.
  for (const auto& entry : entries) {
    if (key_of(entry) != key) continue;
    const auto* text = text_of(entry);
    if (text == nullptr || text->empty()) return std::nullopt;
    return std::string_view(*text);
  }
  return std::nullopt;
}

// Operations whose spans are named "<operation> <model>".
bool names_by_model(std::string_view operation) noexcept {
  // An operation text that codec::to_proto does not know is never named by model.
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

// The value is forwarded into the new AnyValue, so an rvalue argument is moved, not copied.
template <class V>
KeyValue kv(std::string_view key, V&& value) {
  KeyValue entry{std::string(key), AnyValue{}};
  entry.value->value = std::forward<V>(value);
  return entry;
}

std::vector<KeyValue> key_values(std::vector<v1::KeyValue>&& source) {
  std::vector<KeyValue> out;
  out.reserve(source.size());
  for (v1::KeyValue& entry : source) out.push_back(key_value(std::move(entry)));
  return out;
}

// Field rows as OTLP attributes, moving the span's texts and payloads.
struct AttributeSink {
  std::vector<KeyValue>& out;

  // Holds the last name made; a view returned by name() is only valid until the next call.
  std::string name_;

  std::string_view name(const codec::EnumInfo& info, std::int32_t number) {
    name_ = codec::value_name(info, number);
    return name_;
  }
  void text(std::string_view key, std::string& value) { out.push_back(kv(key, std::move(value))); }
  void view(std::string_view key, std::string_view value) { out.push_back(kv(key, std::string(value))); }
  void integer(std::string_view key, std::int64_t value) { out.push_back(kv(key, value)); }
  void boolean(std::string_view key, bool value) { out.push_back(kv(key, value)); }
  void real(std::string_view key, double value) { out.push_back(kv(key, value)); }
  void bytes(std::string_view key, Bytes& value) { out.push_back(kv(key, std::move(value))); }
  // The limitation codes become their names, added as one string array keyed by kLimitationsKey
  // through kv_strs.
  void names(const std::vector<std::int32_t>& codes) {
    std::vector<std::string> texts;
    texts.reserve(codes.size());
    for (std::int32_t code : codes) texts.push_back(codec::limitation_name(code));
    out.push_back(kv_strs(std::move(texts)));
  }
};

}  // namespace

std::int32_t span_kind(std::int32_t kind) noexcept {
  switch (kind) {
    case v1::SPAN_KIND_INTERNAL: return SPAN_KIND_INTERNAL;
    case v1::SPAN_KIND_CLIENT: return SPAN_KIND_CLIENT;
    case v1::SPAN_KIND_SERVER: return SPAN_KIND_SERVER;
    case v1::SPAN_KIND_PRODUCER: return SPAN_KIND_PRODUCER;
    case v1::SPAN_KIND_CONSUMER: return SPAN_KIND_CONSUMER;
    // Any kind not listed, including unknown numbers, becomes unspecified.
    default: return SPAN_KIND_UNSPECIFIED;
  }
}

std::int32_t status_code(std::int32_t code) noexcept {
  switch (code) {
    case v1::STATUS_CODE_OK: return STATUS_CODE_OK;
    case v1::STATUS_CODE_ERROR: return STATUS_CODE_ERROR;
    // Anything other than OK and ERROR, including unknown codes, becomes unset.
    default: return STATUS_CODE_UNSET;
  }
}

// `text(key)`: what first_text finds in the span's `extra`.
template <class Text>
SpanTraits traits_by(Text&& text) {
  SpanTraits traits;
  const std::optional<std::string_view> operation = text(kOperationKey);
  // Without an operation text there is no model name and tool_call stays false.
  if (!operation) return traits;
  if (names_by_model(*operation)) {
    // The request model wins; the response model is read only when the request model is absent,
    // empty or not a string. For operation "chat" and request model "m1" the name is "chat m1".
    std::optional<std::string_view> model = text(kRequestModelKey);
    if (!model) model = text(kResponseModelKey);
    if (model) {
      std::string name;
      name.reserve(operation->size() + 1 + model->size());
      name.append(*operation).append(" ").append(*model);
      traits.model_name = std::move(name);
    }
  }
  // Set for "execute_tool" whether or not the operation names by model.
  traits.tool_call = *operation == "execute_tool";
  return traits;
}

SpanTraits span_traits(const std::vector<v1::KeyValue>& extra) {
  return traits_by([&](std::string_view key) {
    return first_text(
        extra, key, [](const v1::KeyValue& entry) -> std::string_view { return entry.key; },
        [](const v1::KeyValue& entry) {
          return entry.value ? std::get_if<std::string>(&entry.value->value) : nullptr;
        });
  });
}

SpanTraits span_traits(ViewRange extra, const ViewStore& store) {
  // The view range [begin, end) indexes into store.entries, so the entries are read in place.
  const std::span<const KeyValueView> entries(store.entries.data() + extra.begin, extra.end - extra.begin);
  return traits_by([&](std::string_view key) {
    return first_text(
        entries, key, [](const KeyValueView& entry) { return entry.key; },
        [](const KeyValueView& entry) {
          return entry.value.kind == ValueView::Kind::Text ? &entry.value.text : nullptr;
        });
  });
}

namespace {

double shortest_decimal_double(float value) noexcept {
  char text[64];
  const auto written = std::to_chars(text, text + sizeof text, value);
  if (written.ec == std::errc{}) {
    double parsed = 0;
    const auto read = std::from_chars(text, written.ptr, parsed);
    if (read.ec == std::errc{} && read.ptr == written.ptr) return parsed;
  }
  return static_cast<double>(value);
}

}  // namespace

double float_to_double(float value) noexcept {
  // Spans of one export mostly repeat a few values (a confidence of 1 or
  // 0.9), and the decimal round trip costs hundreds of instructions: the
  // thread's last conversion is kept, by the float's bits.
  struct Last {
    std::uint32_t bits;
    double converted;
  };
  // The cache starts as 0.0F mapped to 0.0, which is already that conversion's result; one entry
  // per thread means alternating values each redo the round trip.
  thread_local Last last{std::bit_cast<std::uint32_t>(0.0F), 0.0};
  const auto bits = std::bit_cast<std::uint32_t>(value);
  if (bits != last.bits) last = {bits, shortest_decimal_double(value)};
  return last.converted;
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
  // The array is always keyed by kLimitationsKey, whatever texts it holds.
  return kv(kLimitationsKey, std::move(array));
}

AnyValue any_value(v1::AnyValue&& source) {
  AnyValue out;
  std::visit(
      [&]<class V>(V& value) {
        // Arrays convert each element recursively, and key-value lists convert each entry through
        // key_values, so nested values move as well.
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
  // A missing value stays absent rather than becoming an empty AnyValue.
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
  // An empty reason name adds no attribute; otherwise velmor.link.reason follows the link's own
  // attributes.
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
  SpanTraits traits = span_traits(source.extra);
  // The "<operation> <model>" name when traits made one, otherwise the span's own name.
  out.name = traits.model_name ? std::move(*traits.model_name) : std::move(source.name);

  std::vector<KeyValue>& attributes = out.attributes;
  attributes.reserve(source.extra.size() + 24);
  // The span's own entries come first, then the field rows that the sink appends after them.
  for (v1::KeyValue& entry : source.extra) attributes.push_back(key_value(std::move(entry)));
  AttributeSink sink{attributes, {}};
  field_rows(source, traits.tool_call, sink);

  out.events.reserve(source.events.size());
  for (v1::SpanEvent& item : source.events) out.events.push_back(event(std::move(item)));
  out.links.reserve(source.links.size());
  for (v1::SpanLink& item : source.links) out.links.push_back(link(std::move(item)));

  // The output always has a status; with no source status its code and message keep their
  // defaults.
  Status& status = out.status.emplace();
  if (source.status) {
    status.code = status_code(source.status->code);
    status.message = std::move(source.status->message);
  }
  return out;
}

ResourceAndScope resource_and_scope(std::optional<v1::EnvelopeHeader>& header, const SdkIdentity& sdk) {
  // Either the header or its resource may be absent; then info is null and only the defaults below
  // are added.
  v1::ResourceInfo* info = header && header->resource ? &*header->resource : nullptr;
  std::string sdk_version = header && header->sdk ? header->sdk->version : std::string();

  ResourceAndScope out;
  std::vector<KeyValue>& attributes = out.resource.attributes;
  // An absent or empty service name falls back to "unknown_service:" followed by the SDK's
  // language.
  if (info != nullptr && !info->service_name.empty()) {
    attributes.push_back(kv_str("service.name", std::move(info->service_name)));
  } else {
    attributes.push_back(kv_str("service.name", "unknown_service:" + std::string(sdk.language)));
  }
  // These three are always added, the version even when empty.
  attributes.push_back(kv_str("telemetry.sdk.name", "velmor"));
  attributes.push_back(kv_str("telemetry.sdk.version", sdk_version));
  attributes.push_back(kv_str("telemetry.sdk.language", std::string(sdk.language)));
  if (info != nullptr) {
    if (!info->release.empty()) attributes.push_back(kv_str("service.version", std::move(info->release)));
    if (!info->environment.empty()) {
      attributes.push_back(kv_str("deployment.environment.name", std::move(info->environment)));
    }
  }
  // The scope carries the same SDK version as the resource attribute.
  out.scope.name = std::string(sdk.scope_name);
  out.scope.version = std::move(sdk_version);
  return out;
}

ExportTraceServiceRequest envelope_to_traces(v1::Envelope&& envelope, const SdkIdentity& sdk) {
  ExportTraceServiceRequest request;
  std::vector<Span> spans;
  for (v1::EnvelopeItem& item : envelope.items) {
    if (auto* source = std::get_if<v1::Span>(&item.payload)) spans.push_back(span(std::move(*source)));
  }
  // With no spans the request has no ResourceSpans, and the header is left as it was.
  if (spans.empty()) return request;

  // Only now is the header read, and resource_and_scope moves its service name, release and
  // environment out of it.
  ResourceAndScope shared = resource_and_scope(envelope.header, sdk);
  ResourceSpans& resource_spans = request.resource_spans.emplace_back();
  resource_spans.resource = std::move(shared.resource);
  ScopeSpans& scope_spans = resource_spans.scope_spans.emplace_back();
  scope_spans.scope = std::move(shared.scope);
  scope_spans.spans = std::move(spans);
  return request;
}

}  // namespace velmor::otlp
