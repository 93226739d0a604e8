// An envelope span as the OTLP direct writer reads it: texts, ids and
// payloads are views, the attribute lists ranges of a shared store, and the
// small nested messages (transport, correlation, capture integrity, status)
// pointers to structs. A view can be taken of a v1::Span, or filled by a
// reader that views its source's data directly; either way the viewed data
// must stay in place and unchanged while the view is used.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "velmor/codec/schema.hpp"

namespace velmor::otlp {

// An attribute value. Texts: a list of texts, store.texts[first, first + count).
// Other: a key-value list, or an array holding an array or a key-value list.
struct ValueView {
  enum class Kind : std::uint8_t { Absent, Empty, Text, Bool, Int, Double, Blob, Array, Texts, Other };
  Kind kind = Kind::Absent;
  std::string_view text;               // Text; Blob: the raw bytes
  std::int64_t number = 0;             // Bool, Int
  double real = 0;                     // Double
  const v1::AnyValue* any = nullptr;   // Array (strings, bytes and scalars only), Other: the value itself
  std::uint32_t first = 0, count = 0;  // Texts
};

struct KeyValueView {
  std::string_view key;
  ValueView value;
};

// [begin, end) of one of the store's lists.
struct ViewRange {
  std::uint32_t begin = 0, end = 0;
};

struct EventView {
  std::string_view name;
  std::uint64_t time_unix_nano = 0;
  ViewRange attributes;
};

struct LinkView {
  std::string_view trace_id, span_id;
  std::int32_t reason = 0;  // LinkReason
  ViewRange attributes;
};

// The lists of the views of one export.
struct ViewStore {
  std::vector<KeyValueView> entries;
  std::vector<std::string_view> texts;
  std::vector<EventView> events;
  std::vector<LinkView> links;

  ViewRange range_from(std::uint32_t begin) const noexcept {
    return {begin, static_cast<std::uint32_t>(entries.size())};
  }
};

// The fields the OTLP span is made of, under v1::Span's names (field_rows
// reads either).
struct SpanView {
  std::string_view trace_id, span_id, parent_span_id, name;
  std::int32_t kind = 0;  // SpanKind
  std::uint64_t start_time_unix_nano = 0, end_time_unix_nano = 0;
  const v1::Status* status = nullptr;
  ViewRange extra;
  ViewRange events, links;  // of store.events, store.links
  std::string_view input_data, output_data;
  const v1::TransportAttributes* transport = nullptr;
  std::string_view error_type, server_address;
  std::int32_t server_port = 0;
  const v1::CaptureIntegrity* capture_integrity = nullptr;
  const v1::CorrelationInfo* correlation = nullptr;
};

// A view of `span`, its lists appended to `store`.
SpanView view_span(const v1::Span& span, ViewStore& store);

// The view's entry value as the envelope holds it.
ValueView view_value(const std::optional<v1::AnyValue>& value);

// A v1::Span holding copies of what the view shows (the fields the OTLP
// mapping reads), for the mapped path.
v1::Span to_span(const SpanView& view, const ViewStore& store);

}  // namespace velmor::otlp
