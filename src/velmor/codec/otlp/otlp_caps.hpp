// Making an OTLP request safe to send: attribute values cut to a byte cap,
// bytes values turned into text (or base64 with a "<key>.encoding"
// companion), payload attributes dropped from spans too large to send. Every
// cut or drop is recorded on the span in "velmor.limitations".
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "velmor/codec/otlp/otlp_schema.hpp"
#include "velmor/core/bytes.hpp"
#include "velmor/core/limits.hpp"

namespace velmor::otlp {

// The limitation string recorded when a value was cut or a payload dropped.
inline constexpr std::string_view kTruncatedMarker = "otlp_attribute_truncated";
inline constexpr std::string_view kEncodingSuffix = ".encoding";

// What stripping did to one value.
enum class Conversion : std::uint8_t { NotBytes, Text, Base64 };

// True when the bytes will travel as text: valid UTF-8 with no control byte
// other than tab, line feed and carriage return. Otherwise they become base64.
bool is_text(const std::uint8_t* data, std::size_t size) noexcept;
inline bool is_text(const Bytes& bytes) noexcept { return is_text(bytes.data(), bytes.size()); }

// The size of a text capped to `max` bytes: cut at the largest character
// boundary at or below `max` when longer.
std::size_t capped_text_size(std::string_view text, std::uint64_t max) noexcept;

// What capping to `max` and stripping make of a bytes value: the length
// kept, whether it then travels as text (else base64), and whether it was cut.
struct BytesForm {
  std::size_t kept;
  bool text;
  bool cut;
};
BytesForm bytes_form(const std::uint8_t* data, std::size_t size, std::uint64_t max) noexcept;

// Caps every span, event and link attribute value to
// limits.max_otlp_attribute_bytes of its final text (base64 length for
// bytes that will become base64) and marks each span that lost anything.
// Resource and scope attributes are left whole.
void cap_attribute_values(ExportTraceServiceRequest& request, const Limits& limits);

// The same for one span, its events and its links.
void cap_span(Span& span, std::uint64_t max);

// Cuts one value, recursively, to `max` bytes; true when anything was cut.
bool cap_any(AnyValue& value, std::uint64_t max);

// Records the truncation marker in the span's "velmor.limitations" array
// (once; a value of another kind is replaced by the array).
void mark_truncated(std::vector<KeyValue>& attributes);

// Converts every bytes value in resource, scope, span, event and link
// attributes into a string; afterwards no attribute holds bytes.
void strip_bytes_values(ExportTraceServiceRequest& request);

// The same for the attributes of one span, its events and its links.
void strip_span(Span& span);

// Converts one attribute list and keeps its "<key>.encoding" companions
// true to the new values.
void strip_kvs(std::vector<KeyValue>& attributes);

// Converts one value; array elements and nested lists are converted too.
Conversion strip_any(AnyValue& value);

// Removes the captured payload attributes (and their ".encoding"
// companions), keeping the order of the rest.
void drop_payload_attributes(std::vector<KeyValue>& attributes);

}  // namespace velmor::otlp
