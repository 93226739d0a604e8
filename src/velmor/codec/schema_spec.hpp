// Wire descriptions of the velmor.v1 messages (see message.hpp). Field
// numbers and names follow proto/velmor/v1/*.proto.
#pragma once

#include <string_view>
#include <tuple>

#include "velmor/codec/message.hpp"
#include "velmor/codec/schema.hpp"

namespace velmor::codec {

// clang-format off
template <> struct MessageSpec<v1::AnyValue> {
  // Every specialization pairs a struct with its message name and a tuple of field descriptors.
  // Each descriptor gives a field number, the member it reads and writes, and the field's .proto
  // name. All the name strings here equal the member names.
  static constexpr std::string_view name = "AnyValue";
  // The numbers line up, in order, with the variant's alternatives after std::monostate:
  // std::string 1, bool 2, int64 3, double 4, Bytes 5, ArrayValue 6 and KeyValueList 7. Keep the
  // two lists in step whenever either changes.
  static constexpr auto fields = std::tuple{oneof<&v1::AnyValue::value, 1, 2, 3, 4, 5, 6, 7>("value")};
};

template <> struct MessageSpec<v1::ArrayValue> {
  static constexpr std::string_view name = "ArrayValue";
  // A repeated field: field<> here takes a std::vector member, the same descriptor form used for a
  // scalar.
  static constexpr auto fields = std::tuple{field<1, &v1::ArrayValue::values>("values")};
};

template <> struct MessageSpec<v1::KeyValueList> {
  static constexpr std::string_view name = "KeyValueList";
  static constexpr auto fields = std::tuple{field<1, &v1::KeyValueList::values>("values")};
};

// The value descriptor points at a std::optional member, the same field<> form used for every
// singular sub-message in this file.
template <> struct MessageSpec<v1::KeyValue> {
  static constexpr std::string_view name = "KeyValue";
  static constexpr auto fields = std::tuple{
      field<1, &v1::KeyValue::key>("key"),
      field<2, &v1::KeyValue::value>("value"),
  };
};

template <> struct MessageSpec<v1::TransportTiming> {
  static constexpr std::string_view name = "TransportTiming";
  // In every specialization of this file, descriptors are listed in ascending field-number order.
  static constexpr auto fields = std::tuple{
      field<1, &v1::TransportTiming::tcp_connect_ms>("tcp_connect_ms"),
      field<2, &v1::TransportTiming::tls_handshake_ms>("tls_handshake_ms"),
      field<3, &v1::TransportTiming::ttfb_ms>("ttfb_ms"),
      field<4, &v1::TransportTiming::transfer_ms>("transfer_ms"),
      field<5, &v1::TransportTiming::ttft_ms>("ttft_ms"),
  };
};

// status_code is an int32_t defaulting to 0, so a zero code and an unset one are the same value in
// the struct.
template <> struct MessageSpec<v1::HttpMeta> {
  static constexpr std::string_view name = "HttpMeta";
  static constexpr auto fields = std::tuple{
      field<1, &v1::HttpMeta::method>("method"),
      field<2, &v1::HttpMeta::status_code>("status_code"),
      field<3, &v1::HttpMeta::url>("url"),
  };
};

template <> struct MessageSpec<v1::GrpcMeta> {
  static constexpr std::string_view name = "GrpcMeta";
  static constexpr auto fields = std::tuple{
      field<1, &v1::GrpcMeta::service>("service"),
      field<2, &v1::GrpcMeta::method>("method"),
      field<3, &v1::GrpcMeta::stream_id>("stream_id"),
      field<4, &v1::GrpcMeta::status_code>("status_code"),
      field<5, &v1::GrpcMeta::encoding>("encoding"),
      field<6, &v1::GrpcMeta::decoded_payload>("decoded_payload"),
  };
};

template <> struct MessageSpec<v1::WebSocketMeta> {
  static constexpr std::string_view name = "WebSocketMeta";
  static constexpr auto fields = std::tuple{
      field<1, &v1::WebSocketMeta::opcode>("opcode"),
      field<2, &v1::WebSocketMeta::direction>("direction"),
  };
};

template <> struct MessageSpec<v1::McpMeta> {
  static constexpr std::string_view name = "McpMeta";
  static constexpr auto fields = std::tuple{
      field<1, &v1::McpMeta::rpc_method>("rpc_method"),
      field<2, &v1::McpMeta::rpc_id>("rpc_id"),
  };
};

template <> struct MessageSpec<v1::SseMeta> {
  static constexpr std::string_view name = "SseMeta";
  // A single-field message. An SseMeta present with an empty event_type still differs from an
  // absent sse, because the member on TransportAttributes is optional.
  static constexpr auto fields = std::tuple{field<1, &v1::SseMeta::event_type>("event_type")};
};

template <> struct MessageSpec<v1::A2aMeta> {
  static constexpr std::string_view name = "A2aMeta";
  static constexpr auto fields = std::tuple{
      field<1, &v1::A2aMeta::task_id>("task_id"),
      field<2, &v1::A2aMeta::transport>("transport"),
  };
};

// `using T` only shortens the member pointers; it does not change the descriptors.
template <> struct MessageSpec<v1::TransportAttributes> {
  using T = v1::TransportAttributes;
  static constexpr std::string_view name = "TransportAttributes";
  // Numbers jump from 6 to 10 and from 15 to 20, so 7–9 and 16–19 map to no member. A new member
  // needs a number not listed here, taken from the .proto.
  static constexpr auto fields = std::tuple{
      field<1, &T::connection_id>("connection_id"),
      field<2, &T::protocol>("protocol"),
      field<3, &T::direction>("direction"),
      field<4, &T::timing>("timing"),
      field<5, &T::request_size>("request_size"),
      field<6, &T::response_size>("response_size"),
      field<10, &T::http>("http"),
      field<11, &T::grpc>("grpc"),
      field<12, &T::websocket>("websocket"),
      field<13, &T::mcp>("mcp"),
      field<14, &T::sse>("sse"),
      field<15, &T::a2a>("a2a"),
      field<20, &T::request_blob_ref>("request_blob_ref"),
      field<21, &T::response_blob_ref>("response_blob_ref"),
      field<22, &T::request_modality>("request_modality"),
      field<23, &T::response_modality>("response_modality"),
      field<24, &T::is_streaming>("is_streaming"),
      field<25, &T::chunk_index>("chunk_index"),
      field<26, &T::is_final_chunk>("is_final_chunk"),
      field<27, &T::connection_reused>("connection_reused"),
  };
};

template <> struct MessageSpec<v1::Status> {
  static constexpr std::string_view name = "Status";
  static constexpr auto fields = std::tuple{
      field<1, &v1::Status::code>("code"),
      field<2, &v1::Status::message>("message"),
  };
};

template <> struct MessageSpec<v1::SpanEvent> {
  static constexpr std::string_view name = "SpanEvent";
  // time_unix_nano uses fixed<> where the other members use field<>. fixed<> is given to every
  // std::uint64_t member in this file (six timestamps across five messages) and to nothing else.
  // For example, ClientReport's int64 uptime_ms stays on field<>.
  static constexpr auto fields = std::tuple{
      field<1, &v1::SpanEvent::name>("name"),
      fixed<2, &v1::SpanEvent::time_unix_nano>("time_unix_nano"),
      field<3, &v1::SpanEvent::attributes>("attributes"),
  };
};

// reason holds a LinkReason number, carried as an int32_t like the other enum members.
template <> struct MessageSpec<v1::SpanLink> {
  static constexpr std::string_view name = "SpanLink";
  static constexpr auto fields = std::tuple{
      field<1, &v1::SpanLink::trace_id>("trace_id"),
      field<2, &v1::SpanLink::span_id>("span_id"),
      field<3, &v1::SpanLink::attributes>("attributes"),
      field<4, &v1::SpanLink::reason>("reason"),
  };
};

template <> struct MessageSpec<v1::CallSite> {
  static constexpr std::string_view name = "CallSite";
  static constexpr auto fields = std::tuple{
      field<1, &v1::CallSite::file>("file"),
      field<2, &v1::CallSite::line>("line"),
      field<3, &v1::CallSite::function>("function"),
      field<4, &v1::CallSite::module>("module"),
  };
};

template <> struct MessageSpec<v1::ConversationContext> {
  static constexpr std::string_view name = "ConversationContext";
  static constexpr auto fields = std::tuple{
      field<1, &v1::ConversationContext::conversation_id>("conversation_id"),
      field<2, &v1::ConversationContext::session_id>("session_id"),
      field<3, &v1::ConversationContext::turn_index>("turn_index"),
  };
};

template <> struct MessageSpec<v1::CaptureIntegrity> {
  using T = v1::CaptureIntegrity;
  static constexpr std::string_view name = "CaptureIntegrity";
  // Number 8 is skipped: dropped_chunk_count is 7 and limitation_codes is 9.
  static constexpr auto fields = std::tuple{
      field<1, &T::request_headers_captured>("request_headers_captured"),
      field<2, &T::request_body_captured>("request_body_captured"),
      field<3, &T::response_headers_captured>("response_headers_captured"),
      field<4, &T::response_body_captured>("response_body_captured"),
      field<5, &T::redacted>("redacted"),
      field<6, &T::truncated>("truncated"),
      field<7, &T::dropped_chunk_count>("dropped_chunk_count"),
      field<9, &T::limitation_codes>("limitation_codes"),
  };
};

template <> struct MessageSpec<v1::CorrelationInfo> {
  using T = v1::CorrelationInfo;
  static constexpr std::string_view name = "CorrelationInfo";
  // Number 6 is skipped between confidence (5) and parent_source (7).
  static constexpr auto fields = std::tuple{
      field<1, &T::operation_id>("operation_id"),
      field<2, &T::request_id>("request_id"),
      field<3, &T::attempt_id>("attempt_id"),
      field<4, &T::active_span_id_at_capture>("active_span_id_at_capture"),
      field<5, &T::confidence>("confidence"),
      field<7, &T::parent_source>("parent_source"),
  };
};

template <> struct MessageSpec<v1::Span> {
  using T = v1::Span;
  static constexpr std::string_view name = "Span";
  // Span lists all 26 of its members under numbers 1 to 26 with no gaps, so the descriptor count
  // equals the struct's member count. A member added to v1::Span without an entry here has no
  // field number.
  static constexpr auto fields = std::tuple{
      field<1, &T::trace_id>("trace_id"),
      field<2, &T::span_id>("span_id"),
      field<3, &T::parent_span_id>("parent_span_id"),
      field<4, &T::name>("name"),
      field<5, &T::kind>("kind"),
      fixed<6, &T::start_time_unix_nano>("start_time_unix_nano"),
      fixed<7, &T::end_time_unix_nano>("end_time_unix_nano"),
      field<8, &T::status>("status"),
      field<9, &T::extra>("extra"),
      field<10, &T::events>("events"),
      field<11, &T::links>("links"),
      field<12, &T::dropped_extra_count>("dropped_extra_count"),
      field<13, &T::dropped_events_count>("dropped_events_count"),
      field<14, &T::dropped_links_count>("dropped_links_count"),
      field<15, &T::input_data>("input_data"),
      field<16, &T::output_data>("output_data"),
      field<17, &T::transport>("transport"),
      field<18, &T::error_type>("error_type"),
      field<19, &T::server_address>("server_address"),
      field<20, &T::server_port>("server_port"),
      field<21, &T::workflow_name>("workflow_name"),
      field<22, &T::call_site>("call_site"),
      field<23, &T::conversation>("conversation"),
      field<24, &T::capture_sources>("capture_sources"),
      field<25, &T::capture_integrity>("capture_integrity"),
      field<26, &T::correlation>("correlation"),
  };
};

template <> struct MessageSpec<v1::InputRef> {
  static constexpr std::string_view name = "InputRef";
  static constexpr auto fields = std::tuple{
      field<1, &v1::InputRef::key>("key"),
      field<2, &v1::InputRef::content_hash>("content_hash"),
      field<3, &v1::InputRef::blob_ref>("blob_ref"),
  };
};

// parameters_schema is a Bytes member, unlike the string members around it.
template <> struct MessageSpec<v1::ToolDefinition> {
  using T = v1::ToolDefinition;
  static constexpr std::string_view name = "ToolDefinition";
  static constexpr auto fields = std::tuple{
      field<1, &T::name>("name"),
      field<2, &T::description>("description"),
      field<3, &T::parameters_schema>("parameters_schema"),
      field<4, &T::version>("version"),
      field<5, &T::type>("type"),
      field<6, &T::hash>("hash"),
  };
};

template <> struct MessageSpec<v1::ToolDefinitionSet> {
  static constexpr std::string_view name = "ToolDefinitionSet";
  static constexpr auto fields = std::tuple{
      field<1, &v1::ToolDefinitionSet::tools>("tools"),
      field<2, &v1::ToolDefinitionSet::set_hash>("set_hash"),
  };
};

template <> struct MessageSpec<v1::StateSnapshot> {
  using T = v1::StateSnapshot;
  // StateSnapshot nests two sets: input_refs is a repeated InputRef and tool_definitions an
  // optional ToolDefinitionSet. Each is described by its specialization above.
  static constexpr std::string_view name = "StateSnapshot";
  static constexpr auto fields = std::tuple{
      field<1, &T::trace_id>("trace_id"),
      field<2, &T::span_id>("span_id"),
      fixed<3, &T::timestamp_ns>("timestamp_ns"),
      field<4, &T::snapshot_type>("snapshot_type"),
      field<5, &T::turn_index>("turn_index"),
      field<6, &T::attributes>("attributes"),
      field<7, &T::conversation_state>("conversation_state"),
      field<8, &T::input_refs>("input_refs"),
      field<9, &T::tool_definitions>("tool_definitions"),
  };
};

template <> struct MessageSpec<v1::ClientReport> {
  using T = v1::ClientReport;
  static constexpr std::string_view name = "ClientReport";
  // discarded_events goes through map_field<> rather than field<>, because the member is a vector
  // of (key, value) pairs standing for the .proto map. The pair's first element is the key.
  static constexpr auto fields = std::tuple{
      fixed<1, &T::timestamp_ns>("timestamp_ns"),
      map_field<2, &T::discarded_events>("discarded_events"),
      field<3, &T::failed_sends>("failed_sends"),
      field<4, &T::queue_depth>("queue_depth"),
      field<5, &T::uptime_ms>("uptime_ms"),
  };
};

// length is an int32_t, and nothing in this descriptor ties it to the size of the item it heads.
template <> struct MessageSpec<v1::EnvelopeItemHeader> {
  static constexpr std::string_view name = "EnvelopeItemHeader";
  static constexpr auto fields = std::tuple{
      field<1, &v1::EnvelopeItemHeader::type>("type"),
      field<2, &v1::EnvelopeItemHeader::length>("length"),
  };
};

template <> struct MessageSpec<v1::EnvelopeItem> {
  static constexpr std::string_view name = "EnvelopeItem";
  // The payload numbers 2, 3 and 4 follow Span, StateSnapshot and ClientReport in the order the
  // variant lists them after std::monostate. The header takes 1, so the oneof numbers start above
  // it.
  static constexpr auto fields = std::tuple{
      field<1, &v1::EnvelopeItem::header>("header"),
      oneof<&v1::EnvelopeItem::payload, 2, 3, 4>("payload"),
  };
};

template <> struct MessageSpec<v1::SdkInfo> {
  using T = v1::SdkInfo;
  static constexpr std::string_view name = "SdkInfo";
  // adapters and interceptors are vectors of strings, so field<> describes repeated string fields
  // here.
  static constexpr auto fields = std::tuple{
      field<1, &T::name>("name"),
      field<2, &T::version>("version"),
      field<3, &T::python_version>("python_version"),
      field<4, &T::os>("os"),
      field<5, &T::arch>("arch"),
      field<6, &T::adapters>("adapters"),
      field<7, &T::interceptors>("interceptors"),
      field<8, &T::otel_semconv_version>("otel_semconv_version"),
      field<9, &T::shell>("shell"),
  };
};

// ResourceInfo is three strings numbered 1 to 3, and within this file it is reached only through
// EnvelopeHeader's resource (field 7).
template <> struct MessageSpec<v1::ResourceInfo> {
  static constexpr std::string_view name = "ResourceInfo";
  static constexpr auto fields = std::tuple{
      field<1, &v1::ResourceInfo::service_name>("service_name"),
      field<2, &v1::ResourceInfo::release>("release"),
      field<3, &v1::ResourceInfo::environment>("environment"),
  };
};

template <> struct MessageSpec<v1::EnvelopeHeader> {
  using T = v1::EnvelopeHeader;
  static constexpr std::string_view name = "EnvelopeHeader";
  // sent_at_unix_nano takes fixed<> like the other std::uint64_t timestamps, while the two int32
  // fields session_status and retention_class use field<>.
  static constexpr auto fields = std::tuple{
      field<1, &T::event_id>("event_id"),
      field<2, &T::api_key>("api_key"),
      field<3, &T::sdk>("sdk"),
      fixed<4, &T::sent_at_unix_nano>("sent_at_unix_nano"),
      field<5, &T::session_status>("session_status"),
      field<6, &T::retention_class>("retention_class"),
      field<7, &T::resource>("resource"),
  };
};

template <> struct MessageSpec<v1::Envelope> {
  static constexpr std::string_view name = "Envelope";
  // items is a vector of EnvelopeItem, each described by the EnvelopeItem spec above. header is an
  // optional sub-message.
  static constexpr auto fields = std::tuple{
      field<1, &v1::Envelope::header>("header"),
      field<2, &v1::Envelope::items>("items"),
  };
};
// clang-format on

}  // namespace velmor::codec
