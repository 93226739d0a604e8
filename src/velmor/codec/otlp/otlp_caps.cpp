#include "velmor/codec/otlp/otlp_caps.hpp"

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string>
#include <utility>

#include "velmor/codec/otlp/otlp_map.hpp"
#include "velmor/core/base64.hpp"
#include "velmor/core/utf8.hpp"

namespace velmor::otlp {

namespace {

bool is_continuation(std::uint8_t byte) noexcept { return (byte & 0xC0) == 0x80; }

// The largest UTF-8 character boundary at or below `max` in a text longer than `max`.
template <class Text>
std::size_t boundary_at_or_below(const Text& text, std::uint64_t max) noexcept {
  auto cut = static_cast<std::size_t>(max);
  while (cut > 0 && is_continuation(static_cast<std::uint8_t>(text[cut]))) --cut;
  return cut;
}

bool cap_string(std::string& text, std::uint64_t max) {
  if (text.size() <= max) return false;
  text.resize(boundary_at_or_below(text, max));
  return true;
}

// A bytes value is cut in the form stripping will give it.
bool cap_bytes(Bytes& bytes, std::uint64_t max) {
  const BytesForm form = bytes_form(bytes.data(), bytes.size(), max);
  if (form.cut) bytes.resize(form.kept);
  return form.cut;
}

bool cap_kvs(std::vector<KeyValue>& attributes, std::uint64_t max) {
  bool cut = false;
  for (KeyValue& entry : attributes) {
    if (entry.value) cut |= cap_any(*entry.value, max);
  }
  return cut;
}

bool is_payload_key(std::string_view key) noexcept {
  if (key.size() > 8 && key.ends_with(kEncodingSuffix)) key.remove_suffix(kEncodingSuffix.size());
  return key == kInputDataKey || key == kOutputDataKey || key == kToolArgumentsKey || key == kToolResultKey;
}

struct Companion {
  std::string key;
  bool base64;
};

}  // namespace

bool is_text(const std::uint8_t* data, std::size_t size) noexcept {
  // Bytes below 0x20 are looked for 64 at a time and, only where some turn
  // up (tabs and line feeds do in text), told apart from the allowed ones.
  // The same pass notes whether any byte is above ASCII, since pure ASCII
  // (most payloads) needs no UTF-8 validation.
  std::size_t i = 0;
  bool high = false;
#if defined(__SSE2__)
  const __m128i below_space = _mm_set1_epi8(0x1F);
  __m128i any_high = _mm_setzero_si128();
  for (; i + 64 <= size; i += 64) {
    __m128i controls = _mm_setzero_si128();
    for (std::size_t k = 0; k < 64; k += 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + k));
      // max(b, 0x1F) == 0x1F exactly for the bytes 0x00 to 0x1F.
      controls = _mm_or_si128(controls, _mm_cmpeq_epi8(_mm_max_epu8(block, below_space), below_space));
      any_high = _mm_or_si128(any_high, block);
    }
    if (_mm_movemask_epi8(controls) == 0) continue;
    for (std::size_t k = 0; k < 64; ++k) {
      const std::uint8_t b = data[i + k];
      if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return false;
    }
  }
  high = _mm_movemask_epi8(any_high) != 0;
#endif
  for (; i < size; ++i) {
    const std::uint8_t b = data[i];
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return false;
    high |= b >= 0x80;
  }
  return !high || utf8::is_valid({reinterpret_cast<const char*>(data), size});
}

std::size_t capped_text_size(std::string_view text, std::uint64_t max) noexcept {
  return text.size() <= max ? text.size() : boundary_at_or_below(text, max);
}

BytesForm bytes_form(const std::uint8_t* data, std::size_t size, std::uint64_t max) noexcept {
  const std::uint64_t keep = max / 4 * 3;  // its base64 form is exactly 4 * floor(max / 4) characters
  const bool text = is_text(data, size);
  if (size <= keep) return {size, text, false};
  if (text) {
    if (size <= max) return {size, true, false};
    return {boundary_at_or_below(data, max), true, true};  // a prefix cut at a character boundary stays text
  }
  if (base64::encoded_size(size) <= max) return {size, false, false};
  const auto kept = static_cast<std::size_t>(keep);
  return {kept, is_text(data, kept), true};  // what is left may read as text
}

bool cap_any(AnyValue& value, std::uint64_t max) {
  return std::visit(
      [&]<class V>(V& item) -> bool {
        if constexpr (std::same_as<V, std::string>) {
          return cap_string(item, max);
        } else if constexpr (std::same_as<V, Bytes>) {
          return cap_bytes(item, max);
        } else if constexpr (std::same_as<V, ArrayValue>) {
          bool cut = false;
          for (AnyValue& element : item.values) cut |= cap_any(element, max);
          return cut;
        } else if constexpr (std::same_as<V, KeyValueList>) {
          return cap_kvs(item.values, max);
        } else {
          return false;  // bool, int, double, no value
        }
      },
      value.value);
}

void mark_truncated(std::vector<KeyValue>& attributes) {
  for (KeyValue& entry : attributes) {
    if (entry.key != kLimitationsKey) continue;
    if (entry.value) {
      if (auto* array = std::get_if<ArrayValue>(&entry.value->value)) {
        for (const AnyValue& element : array->values) {
          const auto* text = std::get_if<std::string>(&element.value);
          if (text != nullptr && *text == kTruncatedMarker) return;
        }
        array->values.push_back(AnyValue{std::string(kTruncatedMarker)});
        return;
      }
    }
    entry.value = kv_strs({std::string(kTruncatedMarker)}).value;
    return;
  }
  attributes.push_back(kv_strs({std::string(kTruncatedMarker)}));
}

void cap_span(Span& span, std::uint64_t max) {
  bool cut = cap_kvs(span.attributes, max);
  for (SpanEvent& event : span.events) cut |= cap_kvs(event.attributes, max);
  for (SpanLink& link : span.links) cut |= cap_kvs(link.attributes, max);
  if (cut) mark_truncated(span.attributes);
}

void cap_attribute_values(ExportTraceServiceRequest& request, const Limits& limits) {
  for (ResourceSpans& resource : request.resource_spans) {
    for (ScopeSpans& scope : resource.scope_spans) {
      for (Span& span : scope.spans) cap_span(span, limits.max_otlp_attribute_bytes);
    }
  }
}

Conversion strip_any(AnyValue& value) {
  if (auto* bytes = std::get_if<Bytes>(&value.value)) {
    if (is_text(*bytes)) {
      std::string text(as_view(*bytes));
      value.value = std::move(text);
      return Conversion::Text;
    }
    std::string encoded = base64::encode(bytes->data(), bytes->size());
    value.value = std::move(encoded);
    return Conversion::Base64;
  }
  if (auto* array = std::get_if<ArrayValue>(&value.value)) {
    for (AnyValue& element : array->values) strip_any(element);  // no companions inside arrays
  } else if (auto* list = std::get_if<KeyValueList>(&value.value)) {
    strip_kvs(list->values);
  }
  return Conversion::NotBytes;
}

void strip_kvs(std::vector<KeyValue>& attributes) {
  std::vector<Companion> companions;
  for (KeyValue& entry : attributes) {
    if (!entry.value) continue;
    const Conversion conversion = strip_any(*entry.value);
    if (conversion != Conversion::NotBytes) {
      companions.push_back({entry.key + std::string(kEncodingSuffix), conversion == Conversion::Base64});
    }
  }
  if (companions.empty()) return;

  // Stale companions (from the input or an earlier pass) go; fresh ones follow.
  std::vector<std::string_view> stale;
  stale.reserve(companions.size());
  for (const Companion& companion : companions) stale.push_back(companion.key);
  std::sort(stale.begin(), stale.end());
  std::erase_if(attributes, [&](const KeyValue& entry) {
    return entry.key.ends_with(kEncodingSuffix) && std::binary_search(stale.begin(), stale.end(), entry.key);
  });
  for (Companion& companion : companions) {
    if (companion.base64) attributes.push_back(kv_str(std::move(companion.key), "base64"));
  }
}

void strip_span(Span& span) {
  strip_kvs(span.attributes);
  for (SpanEvent& event : span.events) strip_kvs(event.attributes);
  for (SpanLink& link : span.links) strip_kvs(link.attributes);
}

void strip_bytes_values(ExportTraceServiceRequest& request) {
  for (ResourceSpans& resource : request.resource_spans) {
    if (resource.resource) strip_kvs(resource.resource->attributes);
    for (ScopeSpans& scope : resource.scope_spans) {
      if (scope.scope) strip_kvs(scope.scope->attributes);
      for (Span& span : scope.spans) strip_span(span);
    }
  }
}

void drop_payload_attributes(std::vector<KeyValue>& attributes) {
  std::erase_if(attributes, [](const KeyValue& entry) { return is_payload_key(entry.key); });
}

}  // namespace velmor::otlp
