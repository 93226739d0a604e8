#include "velmor/codec/otlp/otlp_caps.hpp"

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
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

namespace {

// A control byte other than tab, line feed and carriage return in [at, at + n).
bool has_control(const std::uint8_t* at, std::size_t n) noexcept {
  for (std::size_t k = 0; k < n; ++k) {
    if (at[k] < 0x20 && at[k] != '\t' && at[k] != '\n' && at[k] != '\r') return true;
  }
  return false;
}

#if defined(__x86_64__)
// is_text's scan of whole 64-byte blocks from `i` on, with 32-byte vectors:
// false at a control byte that is not allowed; `high` set when a byte is
// above ASCII; `i` left after the last block.
[[gnu::target("avx2")]] bool blocks_avx2(const std::uint8_t* data, std::size_t size, std::size_t& i,
                                         bool& high) noexcept {
  const __m256i below_space = _mm256_set1_epi8(0x1F);
  __m256i any = _mm256_setzero_si256();
  for (; i + 64 <= size; i += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 32));
    any = _mm256_or_si256(any, _mm256_or_si256(a, b));
    // max(b, 0x1F) == 0x1F exactly for the bytes 0x00 to 0x1F.
    const __m256i smallest = _mm256_max_epu8(_mm256_min_epu8(a, b), below_space);
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(smallest, below_space)) != 0 && has_control(data + i, 64)) {
      return false;
    }
  }
  high = _mm256_movemask_epi8(any) != 0;
  return true;
}

bool has_avx2() noexcept {
  static const bool kHas = __builtin_cpu_supports("avx2");
  return kHas;
}
#endif

}  // namespace

bool is_text(const std::uint8_t* data, std::size_t size) noexcept {
  // Bytes below 0x20 are looked for many at a time (by the smallest of
  // them) and, only where some turn up (tabs and line feeds do in text),
  // told apart from the allowed ones. The same pass notes whether any byte
  // is above ASCII, since pure ASCII (most payloads) needs no UTF-8
  // validation.
  std::size_t i = 0;
  bool high = false;
#if defined(__x86_64__)
  if (size >= 64 && has_avx2() && !blocks_avx2(data, size, i, high)) return false;
#endif
#if defined(__SSE2__)
  const __m128i below_space = _mm_set1_epi8(0x1F);
  __m128i any = _mm_setzero_si128();
  const auto low = [&](__m128i smallest) {
    return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(smallest, below_space), below_space)) != 0;
  };
  for (; i + 64 <= size; i += 64) {
    const auto* block = reinterpret_cast<const __m128i*>(data + i);
    const __m128i b0 = _mm_loadu_si128(block), b1 = _mm_loadu_si128(block + 1), b2 = _mm_loadu_si128(block + 2),
                  b3 = _mm_loadu_si128(block + 3);
    any = _mm_or_si128(any, _mm_or_si128(_mm_or_si128(b0, b1), _mm_or_si128(b2, b3)));
    if (low(_mm_min_epu8(_mm_min_epu8(b0, b1), _mm_min_epu8(b2, b3))) && has_control(data + i, 64)) return false;
  }
  for (; i + 16 <= size; i += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    any = _mm_or_si128(any, b);
    if (low(b) && has_control(data + i, 16)) return false;
  }
  if (i < size && size >= 16) {  // the rest, as the last 16 bytes
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + size - 16));
    any = _mm_or_si128(any, b);
    if (low(b) && has_control(data + size - 16, 16)) return false;
    i = size;
  }
  high |= _mm_movemask_epi8(any) != 0;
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
