/*
 * Converts envelope spans to and from the views the OTLP direct writer reads. view_span points the
 * view's texts and ids into the source span and appends its extra, event and link attribute lists
 * to the shared ViewStore. It keeps only index ranges into the store, so later appends that
 * reallocate the store's vectors leave earlier views valid. view_value classifies one attribute
 * value, and to_span with to_entries copies everything a view shows back into an owned v1::Span.
 * The viewed span, and the optional that each Array or Other value points into, must outlive the
 * view.
 */
#include "velmor/codec/otlp/otlp_span_view.hpp"

#include <concepts>
#include <variant>

namespace velmor::otlp {

namespace {

// Reinterprets the bytes as characters without copying; the view is valid only while the Bytes
// keeps its buffer.
std::string_view view_of(const Bytes& bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Bytes bytes_of(std::string_view data) {
  const auto* begin = reinterpret_cast<const std::uint8_t*>(data.data());
  return Bytes(begin, begin + data.size());
}

template <class T>
const T* pointer_to(const std::optional<T>& value) noexcept {
  return value ? &*value : nullptr;
}

// The range starts at the store's size before the appends, so it covers exactly this list: with 5
// entries already stored and 3 here it is [5, 8); an empty list gives [5, 5).
ViewRange view_entries(const std::vector<v1::KeyValue>& entries, ViewStore& store) {
  const auto begin = static_cast<std::uint32_t>(store.entries.size());
  for (const v1::KeyValue& entry : entries) store.entries.push_back({entry.key, view_value(entry.value)});
  return store.range_from(begin);
}

// Absent returns no value at all, so an absent entry value stays distinct from Empty, which yields
// an AnyValue holding monostate.
std::optional<v1::AnyValue> to_value(const ValueView& view, const ViewStore& store) {
  using Kind = ValueView::Kind;
  v1::AnyValue out;
  switch (view.kind) {
    case Kind::Absent: return std::nullopt;
    case Kind::Empty: break;
    case Kind::Text: out.value = std::string(view.text); break;
    case Kind::Bool: out.value = view.number != 0; break;
    case Kind::Int: out.value = view.number; break;
    case Kind::Double: out.value = view.real; break;
    case Kind::Blob: out.value = bytes_of(view.text); break;
    // view_value never produces Texts; such values come from views filled directly by a reader,
    // and they are rebuilt here from count consecutive store.texts entries.
    case Kind::Texts: {
      v1::ArrayValue& array = out.value.emplace<v1::ArrayValue>();
      array.values.reserve(view.count);
      for (std::uint32_t i = 0; i < view.count; ++i) array.values.push_back({std::string(store.texts[view.first + i])});
      break;
    }
    case Kind::Array:
    // Arrays and nested values are copied whole from the original that the view points to.
    case Kind::Other: return *view.any;
  }
  return out;
}

std::vector<v1::KeyValue> to_entries(ViewRange range, const ViewStore& store) {
  std::vector<v1::KeyValue> out;
  out.reserve(range.end - range.begin);
  for (std::uint32_t i = range.begin; i < range.end; ++i) {
    const KeyValueView& entry = store.entries[i];
    out.push_back({std::string(entry.key), to_value(entry.value, store)});
  }
  return out;
}

}  // namespace

ValueView view_value(const std::optional<v1::AnyValue>& value) {
  using Kind = ValueView::Kind;
  ValueView out;
  if (!value) return out;
  std::visit(
      [&]<class V>(const V& item) {
        if constexpr (std::same_as<V, std::monostate>) {
          out.kind = Kind::Empty;
        } else if constexpr (std::same_as<V, std::string>) {
          out.kind = Kind::Text;
          out.text = item;
        } else if constexpr (std::same_as<V, bool>) {
          out.kind = Kind::Bool;
          out.number = item ? 1 : 0;
        } else if constexpr (std::same_as<V, std::int64_t>) {
          out.kind = Kind::Int;
          out.number = item;
        } else if constexpr (std::same_as<V, double>) {
          out.kind = Kind::Double;
          out.real = item;
        } else if constexpr (std::same_as<V, Bytes>) {
          out.kind = Kind::Blob;
          out.text = view_of(item);
        } else if constexpr (std::same_as<V, v1::ArrayValue>) {
          // An array with any element that is an array or a key-value list becomes Other: [1, "a"]
          // stays Array, [1, [2]] is Other. Either way the original is kept by pointer.
          out.kind = Kind::Array;
          for (const v1::AnyValue& element : item.values) {
            if (std::holds_alternative<v1::ArrayValue>(element.value) ||
                std::holds_alternative<v1::KeyValueList>(element.value)) {
              out.kind = Kind::Other;
            }
          }
          out.any = &*value;
        } else {
          out.kind = Kind::Other;
          out.any = &*value;
        }
      },
      value->value);
  return out;
}

SpanView view_span(const v1::Span& span, ViewStore& store) {
  SpanView out;
  out.trace_id = view_of(span.trace_id);
  out.span_id = view_of(span.span_id);
  out.parent_span_id = view_of(span.parent_span_id);
  out.name = span.name;
  out.kind = span.kind;
  out.start_time_unix_nano = span.start_time_unix_nano;
  out.end_time_unix_nano = span.end_time_unix_nano;
  out.status = pointer_to(span.status);
  out.extra = view_entries(span.extra, store);
  // Each event's attributes are appended to store.entries before the event goes into store.events,
  // so its range is complete when it is stored.
  out.events.begin = static_cast<std::uint32_t>(store.events.size());
  for (const v1::SpanEvent& event : span.events) {
    EventView item{event.name, event.time_unix_nano, {}};
    item.attributes = view_entries(event.attributes, store);
    store.events.push_back(item);
  }
  out.events.end = static_cast<std::uint32_t>(store.events.size());
  out.links.begin = static_cast<std::uint32_t>(store.links.size());
  for (const v1::SpanLink& link : span.links) {
    LinkView item{view_of(link.trace_id), view_of(link.span_id), link.reason, {}};
    item.attributes = view_entries(link.attributes, store);
    store.links.push_back(item);
  }
  out.links.end = static_cast<std::uint32_t>(store.links.size());
  out.input_data = view_of(span.input_data);
  out.output_data = view_of(span.output_data);
  out.transport = pointer_to(span.transport);
  out.error_type = span.error_type;
  out.server_address = span.server_address;
  out.server_port = span.server_port;
  out.capture_integrity = pointer_to(span.capture_integrity);
  out.correlation = pointer_to(span.correlation);
  return out;
}

// Copies every field back. The nested status, transport, capture integrity and correlation
// messages are copied only when the view points at one, so absent ones stay absent.
v1::Span to_span(const SpanView& view, const ViewStore& store) {
  v1::Span out;
  out.trace_id = bytes_of(view.trace_id);
  out.span_id = bytes_of(view.span_id);
  out.parent_span_id = bytes_of(view.parent_span_id);
  out.name = view.name;
  out.kind = view.kind;
  out.start_time_unix_nano = view.start_time_unix_nano;
  out.end_time_unix_nano = view.end_time_unix_nano;
  if (view.status) out.status = *view.status;
  out.extra = to_entries(view.extra, store);
  out.events.reserve(view.events.end - view.events.begin);
  for (std::uint32_t i = view.events.begin; i < view.events.end; ++i) {
    const EventView& event = store.events[i];
    out.events.push_back({std::string(event.name), event.time_unix_nano, to_entries(event.attributes, store)});
  }
  out.links.reserve(view.links.end - view.links.begin);
  for (std::uint32_t i = view.links.begin; i < view.links.end; ++i) {
    const LinkView& link = store.links[i];
    out.links.push_back(
        {bytes_of(link.trace_id), bytes_of(link.span_id), to_entries(link.attributes, store), link.reason});
  }
  out.input_data = bytes_of(view.input_data);
  out.output_data = bytes_of(view.output_data);
  if (view.transport) out.transport = *view.transport;
  out.error_type = view.error_type;
  out.server_address = view.server_address;
  out.server_port = view.server_port;
  if (view.capture_integrity) out.capture_integrity = *view.capture_integrity;
  if (view.correlation) out.correlation = *view.correlation;
  return out;
}

}  // namespace velmor::otlp
