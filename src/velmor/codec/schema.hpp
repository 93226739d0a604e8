// The velmor.v1 capture schema as plain structs (proto/velmor/v1/*.proto is
// the source of truth; schema_spec.hpp describes the wire form).
//
// Conventions: proto3 scalars are plain members at their defaults; a
// singular sub-message is std::optional (absent and present-but-empty
// differ); repeated fields are vectors; enumeration fields are int32_t and
// open (any number survives decoding), with the named values below; a oneof
// is a std::variant whose first alternative, std::monostate, means "not set".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "velmor/codec/schema_enums.hpp"
#include "velmor/core/bytes.hpp"

namespace velmor::v1 {

// X-macro expansion: each VELMOR_V1_* list macro calls this once for every (name, number) pair it
// holds, so each enumerator reads `name = number,`. The trailing comma is legal inside an enum
// body.
#define VELMOR_V1_ENUM_CONSTANT(name, number) name = number,
// Unscoped enums with an int32_t base convert implicitly, so their constants compare directly
// against the int32_t fields below. Those fields also keep numbers that have no named constant.
enum SpanKind : std::int32_t { VELMOR_V1_SPAN_KIND(VELMOR_V1_ENUM_CONSTANT) };
enum StatusCode : std::int32_t { VELMOR_V1_STATUS_CODE(VELMOR_V1_ENUM_CONSTANT) };
enum Direction : std::int32_t { VELMOR_V1_DIRECTION(VELMOR_V1_ENUM_CONSTANT) };
enum Protocol : std::int32_t { VELMOR_V1_PROTOCOL(VELMOR_V1_ENUM_CONSTANT) };
enum Modality : std::int32_t { VELMOR_V1_MODALITY(VELMOR_V1_ENUM_CONSTANT) };
enum LinkReason : std::int32_t { VELMOR_V1_LINK_REASON(VELMOR_V1_ENUM_CONSTANT) };
enum SnapshotType : std::int32_t { VELMOR_V1_SNAPSHOT_TYPE(VELMOR_V1_ENUM_CONSTANT) };
enum CaptureSource : std::int32_t { VELMOR_V1_CAPTURE_SOURCE(VELMOR_V1_ENUM_CONSTANT) };
enum ParentSource : std::int32_t { VELMOR_V1_PARENT_SOURCE(VELMOR_V1_ENUM_CONSTANT) };
enum OperationName : std::int32_t { VELMOR_V1_OPERATION_NAME(VELMOR_V1_ENUM_CONSTANT) };
enum ToolExecutionType : std::int32_t { VELMOR_V1_TOOL_EXECUTION_TYPE(VELMOR_V1_ENUM_CONSTANT) };
enum Limitation : std::int32_t { VELMOR_V1_LIMITATION(VELMOR_V1_ENUM_CONSTANT) };
#undef VELMOR_V1_ENUM_CONSTANT

// ---------------------------------------------------------------- values

struct AnyValue;
// Both forward declarations are needed because ArrayValue and KeyValueList hold vectors of these
// types before they are complete, which std::vector permits. AnyValue in turn holds those two by
// value, so the recursion runs only through vectors.
struct KeyValue;

// The type sets no limit on nesting depth: an AnyValue can hold an ArrayValue whose items hold
// further arrays or lists.
struct ArrayValue {
  std::vector<AnyValue> values;
};

struct KeyValueList {
  std::vector<KeyValue> values;
};

// The alternatives are all distinct types, so std::get_if<std::string>(&v.value)
// and friends read naturally. Field numbers: string 1, bool 2, int 3,
// double 4, bytes 5, array 6, kvlist 7 (not the OpenTelemetry numbering).
struct AnyValue {
  using Value = std::variant<std::monostate, std::string, bool, std::int64_t, double, Bytes, ArrayValue, KeyValueList>;
  // A default-constructed AnyValue holds std::monostate (index 0), meaning not set. std::string
  // and Bytes are separate alternatives, so text and binary values stay apart.
  Value value;
};

struct KeyValue {
  std::string key;
  std::optional<AnyValue> value;  // may be absent, which differs from an empty AnyValue
};

// ---------------------------------------------------------------- transport

struct TransportTiming {  // milliseconds
  // Each timing is a float millisecond count defaulting to 0, so a zero measurement and an
  // unmeasured one look the same. Only the optional timing member on TransportAttributes tells
  // whether the block exists at all.
  float tcp_connect_ms = 0;
  float tls_handshake_ms = 0;
  float ttfb_ms = 0;
  float transfer_ms = 0;
  float ttft_ms = 0;
};

struct HttpMeta {
  std::string method;
  // Zero is both the default and the unset value, as for every proto3 scalar in these structs.
  std::int32_t status_code = 0;
  std::string url;
};

struct GrpcMeta {
  std::string service;
  std::string method;
  std::int32_t stream_id = 0;
  std::int32_t status_code = 0;
  std::string encoding;
  std::string decoded_payload;
};

struct WebSocketMeta {
  std::int32_t opcode = 0;
  // A free-form string, unlike TransportAttributes::direction, which holds a Direction number.
  std::string direction;
};

struct McpMeta {
  std::string rpc_method;
  std::string rpc_id;
};

struct SseMeta {
  std::string event_type;
};

struct A2aMeta {
  std::string task_id;
  std::string transport;
};

// The per-protocol metadata blocks are separate optionals, not a oneof, so the struct itself
// allows any mix of them to be present at once.
struct TransportAttributes {
  std::string connection_id;
  std::int32_t protocol = 0;   // Protocol
  std::int32_t direction = 0;  // Direction
  std::optional<TransportTiming> timing;
  std::int32_t request_size = 0;
  std::int32_t response_size = 0;
  std::optional<HttpMeta> http;
  std::optional<GrpcMeta> grpc;
  std::optional<WebSocketMeta> websocket;
  std::optional<McpMeta> mcp;
  std::optional<SseMeta> sse;
  std::optional<A2aMeta> a2a;
  std::string request_blob_ref;
  std::string response_blob_ref;
  std::int32_t request_modality = 0;   // Modality
  std::int32_t response_modality = 0;  // Modality
  bool is_streaming = false;
  std::int32_t chunk_index = 0;
  bool is_final_chunk = false;
  bool connection_reused = false;
};

// ---------------------------------------------------------------- span

struct Status {
  std::int32_t code = 0;  // StatusCode
  std::string message;
};

struct SpanEvent {
  std::string name;
  std::uint64_t time_unix_nano = 0;
  std::vector<KeyValue> attributes;
};

struct SpanLink {
  Bytes trace_id;
  Bytes span_id;
  std::vector<KeyValue> attributes;
  std::int32_t reason = 0;  // LinkReason
};

struct CallSite {
  std::string file;
  std::int32_t line = 0;
  std::string function;
  std::string module;
};

struct ConversationContext {
  std::string conversation_id;
  std::string session_id;
  std::int32_t turn_index = 0;
};

struct CaptureIntegrity {
  bool request_headers_captured = false;
  bool request_body_captured = false;
  bool response_headers_captured = false;
  bool response_body_captured = false;
  bool redacted = false;
  bool truncated = false;
  std::int32_t dropped_chunk_count = 0;
  // Repeated Limitation numbers. Like the singular enum fields, each entry is kept even when it
  // matches no named constant.
  std::vector<std::int32_t> limitation_codes;  // Limitation
};

struct CorrelationInfo {
  std::string operation_id;
  std::string request_id;
  std::string attempt_id;
  Bytes active_span_id_at_capture;
  // A plain float defaulting to 0; the type enforces no range on it.
  float confidence = 0;
  std::int32_t parent_source = 0;  // ParentSource
};

// The capture span. Identifiers are raw Bytes with no length checked at this level, both times are
// unsigned nanosecond counts, and every sub-message is optional, so absent and empty stay
// distinct.
struct Span {
  Bytes trace_id;
  Bytes span_id;
  Bytes parent_span_id;
  std::string name;
  std::int32_t kind = 0;  // SpanKind
  std::uint64_t start_time_unix_nano = 0;
  std::uint64_t end_time_unix_nano = 0;
  std::optional<Status> status;
  std::vector<KeyValue> extra;
  std::vector<SpanEvent> events;
  std::vector<SpanLink> links;
  std::int32_t dropped_extra_count = 0;
  std::int32_t dropped_events_count = 0;
  std::int32_t dropped_links_count = 0;
  Bytes input_data;
  Bytes output_data;
  std::optional<TransportAttributes> transport;
  std::string error_type;
  std::string server_address;
  std::int32_t server_port = 0;
  std::string workflow_name;
  std::optional<CallSite> call_site;
  std::optional<ConversationContext> conversation;
  // One CaptureSource number per entry, open like the singular enum fields.
  std::vector<std::int32_t> capture_sources;  // CaptureSource
  std::optional<CaptureIntegrity> capture_integrity;
  std::optional<CorrelationInfo> correlation;
};

// ---------------------------------------------------------------- snapshot

struct InputRef {
  std::string key;
  std::string content_hash;
  std::string blob_ref;
};

struct ToolDefinition {
  std::string name;
  std::string description;
  Bytes parameters_schema;
  std::string version;
  std::string type;
  std::string hash;
};

struct ToolDefinitionSet {
  std::vector<ToolDefinition> tools;
  std::string set_hash;
};

struct StateSnapshot {
  Bytes trace_id;
  Bytes span_id;
  std::uint64_t timestamp_ns = 0;
  std::int32_t snapshot_type = 0;  // SnapshotType
  std::int32_t turn_index = 0;
  std::vector<KeyValue> attributes;
  Bytes conversation_state;
  std::vector<InputRef> input_refs;
  std::optional<ToolDefinitionSet> tool_definitions;
};

// ---------------------------------------------------------------- envelope

struct ClientReport {
  std::uint64_t timestamp_ns = 0;
  // Kept as a vector of pairs, so order is insertion order. The type does not enforce unique keys;
  // whoever fills it must.
  std::vector<std::pair<std::string, std::int32_t>> discarded_events;  // a map: keys are unique
  std::int32_t failed_sends = 0;
  std::int32_t queue_depth = 0;
  std::int64_t uptime_ms = 0;
};

struct EnvelopeItemHeader {
  std::string type;  // "span" or "state_snapshot"
  std::int32_t length = 0;
};

// payload defaults to std::monostate, meaning no item body. The header is optional independently
// of the payload.
struct EnvelopeItem {
  std::optional<EnvelopeItemHeader> header;
  // Field numbers: span 2, state_snapshot 3, client_report 4.
  std::variant<std::monostate, Span, StateSnapshot, ClientReport> payload;
};

struct SdkInfo {
  std::string name;
  std::string version;
  std::string python_version;
  std::string os;
  std::string arch;
  std::vector<std::string> adapters;
  std::vector<std::string> interceptors;
  std::string otel_semconv_version;
  std::string shell;
};

struct ResourceInfo {
  std::string service_name;
  std::string release;
  std::string environment;
};

struct EnvelopeHeader {
  std::string event_id;
  std::string api_key;
  std::optional<SdkInfo> sdk;
  std::uint64_t sent_at_unix_nano = 0;
  std::int32_t session_status = 0;
  std::int32_t retention_class = 0;
  std::optional<ResourceInfo> resource;
};

// Items keep their order. The header is optional, so an envelope with items but no header can be
// represented.
struct Envelope {
  std::optional<EnvelopeHeader> header;
  std::vector<EnvelopeItem> items;
};

}  // namespace velmor::v1
