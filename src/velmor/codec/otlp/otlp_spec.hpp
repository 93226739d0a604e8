// Wire descriptions of the OTLP trace export messages (see message.hpp), with
// the published field numbers, in ascending order.
#pragma once

#include <string_view>
#include <tuple>

#include "velmor/codec/message.hpp"
#include "velmor/codec/otlp/otlp_schema.hpp"

namespace velmor::codec {

// clang-format off
template <> struct MessageSpec<otlp::AnyValue> {
  // Each specialization gives the proto message name and a tuple that binds every member to its
  // published field number.
  static constexpr std::string_view name = "AnyValue";
  // The variant's alternatives after monostate take numbers 1 to 7 in order, so a string is field
  // 1 and bytes field 7; monostate leaves the oneof unset.
  static constexpr auto fields = std::tuple{oneof<&otlp::AnyValue::value, 1, 2, 3, 4, 5, 6, 7>("value")};
};

template <> struct MessageSpec<otlp::ArrayValue> {
  static constexpr std::string_view name = "ArrayValue";
  static constexpr auto fields = std::tuple{field<1, &otlp::ArrayValue::values>("values")};
};

template <> struct MessageSpec<otlp::KeyValueList> {
  static constexpr std::string_view name = "KeyValueList";
  static constexpr auto fields = std::tuple{field<1, &otlp::KeyValueList::values>("values")};
};

// The value is an optional message, so an absent value and a present but empty AnyValue are kept
// apart on the wire, as the schema's conventions require.
template <> struct MessageSpec<otlp::KeyValue> {
  static constexpr std::string_view name = "KeyValue";
  static constexpr auto fields = std::tuple{
      field<1, &otlp::KeyValue::key>("key"),
      field<2, &otlp::KeyValue::value>("value"),
  };
};

template <> struct MessageSpec<otlp::InstrumentationScope> {
  using T = otlp::InstrumentationScope;
  static constexpr std::string_view name = "InstrumentationScope";
  static constexpr auto fields = std::tuple{
      field<1, &T::name>("name"),
      field<2, &T::version>("version"),
      field<3, &T::attributes>("attributes"),
      field<4, &T::dropped_attributes_count>("dropped_attributes_count"),
  };
};

template <> struct MessageSpec<otlp::Resource> {
  using T = otlp::Resource;
  static constexpr std::string_view name = "Resource";
  static constexpr auto fields = std::tuple{
      field<1, &T::attributes>("attributes"),
      field<2, &T::dropped_attributes_count>("dropped_attributes_count"),
  };
};

template <> struct MessageSpec<otlp::Status> {
  static constexpr std::string_view name = "Status";
  static constexpr auto fields = std::tuple{
      field<2, &otlp::Status::message>("message"),
      field<3, &otlp::Status::code>("code"),
  };
};

// Named Event, the message nested in Span. Its timestamp uses fixed, the fixed-width wire type,
// rather than a varint.
template <> struct MessageSpec<otlp::SpanEvent> {
  using T = otlp::SpanEvent;
  static constexpr std::string_view name = "Event";
  static constexpr auto fields = std::tuple{
      fixed<1, &T::time_unix_nano>("time_unix_nano"),
      field<2, &T::name>("name"),
      field<3, &T::attributes>("attributes"),
      field<4, &T::dropped_attributes_count>("dropped_attributes_count"),
  };
};

// flags is fixed-width here, as it is in Span.
template <> struct MessageSpec<otlp::SpanLink> {
  using T = otlp::SpanLink;
  static constexpr std::string_view name = "Link";
  static constexpr auto fields = std::tuple{
      field<1, &T::trace_id>("trace_id"),
      field<2, &T::span_id>("span_id"),
      field<3, &T::trace_state>("trace_state"),
      field<4, &T::attributes>("attributes"),
      field<5, &T::dropped_attributes_count>("dropped_attributes_count"),
      fixed<6, &T::flags>("flags"),
  };
};

template <> struct MessageSpec<otlp::Span> {
  using T = otlp::Span;
  static constexpr std::string_view name = "Span";
  // All sixteen fields are listed in number order. The two timestamps and flags use the
  // fixed-width wire types, and kind is written as a plain int32, so enumeration values this code
  // does not list still pass through.
  static constexpr auto fields = std::tuple{
      field<1, &T::trace_id>("trace_id"),
      field<2, &T::span_id>("span_id"),
      field<3, &T::trace_state>("trace_state"),
      field<4, &T::parent_span_id>("parent_span_id"),
      field<5, &T::name>("name"),
      field<6, &T::kind>("kind"),
      fixed<7, &T::start_time_unix_nano>("start_time_unix_nano"),
      fixed<8, &T::end_time_unix_nano>("end_time_unix_nano"),
      field<9, &T::attributes>("attributes"),
      field<10, &T::dropped_attributes_count>("dropped_attributes_count"),
      field<11, &T::events>("events"),
      field<12, &T::dropped_events_count>("dropped_events_count"),
      field<13, &T::links>("links"),
      field<14, &T::dropped_links_count>("dropped_links_count"),
      field<15, &T::status>("status"),
      fixed<16, &T::flags>("flags"),
  };
};

// ScopeSpans and ResourceSpans share one layout: the scope or resource as field 1, the repeated
// children as field 2 and schema_url as field 3. otlp_split.cpp relies on this when it writes the
// framing by hand.
template <> struct MessageSpec<otlp::ScopeSpans> {
  using T = otlp::ScopeSpans;
  static constexpr std::string_view name = "ScopeSpans";
  static constexpr auto fields = std::tuple{
      field<1, &T::scope>("scope"),
      field<2, &T::spans>("spans"),
      field<3, &T::schema_url>("schema_url"),
  };
};

template <> struct MessageSpec<otlp::ResourceSpans> {
  using T = otlp::ResourceSpans;
  static constexpr std::string_view name = "ResourceSpans";
  static constexpr auto fields = std::tuple{
      field<1, &T::resource>("resource"),
      field<2, &T::scope_spans>("scope_spans"),
      field<3, &T::schema_url>("schema_url"),
  };
};

// resource_spans is field 1, the key otlp_split.cpp writes ahead of each hand-framed
// ResourceSpans.
template <> struct MessageSpec<otlp::ExportTraceServiceRequest> {
  static constexpr std::string_view name = "ExportTraceServiceRequest";
  static constexpr auto fields = std::tuple{
      field<1, &otlp::ExportTraceServiceRequest::resource_spans>("resource_spans"),
  };
};

template <> struct MessageSpec<otlp::ExportTracePartialSuccess> {
  using T = otlp::ExportTracePartialSuccess;
  static constexpr std::string_view name = "ExportTracePartialSuccess";
  static constexpr auto fields = std::tuple{
      field<1, &T::rejected_spans>("rejected_spans"),
      field<2, &T::error_message>("error_message"),
  };
};

// partial_success is an optional message, so an absent report and a present empty one are kept
// apart.
template <> struct MessageSpec<otlp::ExportTraceServiceResponse> {
  static constexpr std::string_view name = "ExportTraceServiceResponse";
  static constexpr auto fields = std::tuple{
      field<1, &otlp::ExportTraceServiceResponse::partial_success>("partial_success"),
  };
};
// clang-format on

}  // namespace velmor::codec
