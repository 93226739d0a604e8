// The published OpenTelemetry trace export messages
// (opentelemetry.proto.collector.trace.v1 and the trace, resource and common
// v1 messages they use) as plain structs; otlp_spec.hpp describes their wire
// form with the published field numbers.
//
// Conventions as in velmor/codec/schema.hpp: proto3 scalars are plain members
// at their defaults; a singular sub-message is std::optional (absent and
// present-but-empty differ); repeated fields are vectors; enumeration fields
// are int32_t and open; a oneof is a std::variant whose first alternative,
// std::monostate, means "not set".
//
// Fields that no part of this system reads or writes and that are still
// marked as in development upstream (Resource.entity_refs, the *_strindex
// dictionary references of the profiles signal) are left out: decoding skips
// them as unknown fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velmor/core/bytes.hpp"

namespace velmor::otlp {

// ---------------------------------------------------------------- common.v1

struct AnyValue;
struct KeyValue;

struct ArrayValue {
  std::vector<AnyValue> values;
};

struct KeyValueList {
  std::vector<KeyValue> values;
};

// Alternatives in field-number order: string 1, bool 2, int 3, double 4,
// array 5, kvlist 6, bytes 7 (the envelope schema numbers them differently).
struct AnyValue {
  using Value = std::variant<std::monostate, std::string, bool, std::int64_t, double, ArrayValue, KeyValueList, Bytes>;
  Value value;
};

struct KeyValue {
  std::string key;
  std::optional<AnyValue> value;  // may be absent, which differs from an empty AnyValue
};

struct InstrumentationScope {
  std::string name;
  std::string version;
  std::vector<KeyValue> attributes;
  std::uint32_t dropped_attributes_count = 0;
};

// ---------------------------------------------------------------- resource.v1

struct Resource {
  std::vector<KeyValue> attributes;
  std::uint32_t dropped_attributes_count = 0;
};

// ---------------------------------------------------------------- trace.v1

enum SpanKind : std::int32_t {
  SPAN_KIND_UNSPECIFIED = 0,
  SPAN_KIND_INTERNAL = 1,
  SPAN_KIND_SERVER = 2,
  SPAN_KIND_CLIENT = 3,
  SPAN_KIND_PRODUCER = 4,
  SPAN_KIND_CONSUMER = 5,
};

enum StatusCode : std::int32_t {
  STATUS_CODE_UNSET = 0,
  STATUS_CODE_OK = 1,
  STATUS_CODE_ERROR = 2,
};

// Field numbers: message 2, code 3 (1 is reserved upstream).
struct Status {
  std::string message;
  std::int32_t code = 0;  // StatusCode
};

struct SpanEvent {  // Span.Event
  std::uint64_t time_unix_nano = 0;
  std::string name;
  std::vector<KeyValue> attributes;
  std::uint32_t dropped_attributes_count = 0;
};

struct SpanLink {  // Span.Link
  Bytes trace_id;
  Bytes span_id;
  std::string trace_state;
  std::vector<KeyValue> attributes;
  std::uint32_t dropped_attributes_count = 0;
  std::uint32_t flags = 0;  // fixed32
};

struct Span {
  Bytes trace_id;
  Bytes span_id;
  std::string trace_state;
  Bytes parent_span_id;
  std::string name;
  std::int32_t kind = 0;  // SpanKind
  std::uint64_t start_time_unix_nano = 0;
  std::uint64_t end_time_unix_nano = 0;
  std::vector<KeyValue> attributes;
  std::uint32_t dropped_attributes_count = 0;
  std::vector<SpanEvent> events;
  std::uint32_t dropped_events_count = 0;
  std::vector<SpanLink> links;
  std::uint32_t dropped_links_count = 0;
  std::optional<Status> status;
  std::uint32_t flags = 0;  // fixed32, field 16
};

struct ScopeSpans {
  std::optional<InstrumentationScope> scope;
  std::vector<Span> spans;
  std::string schema_url;
};

struct ResourceSpans {
  std::optional<Resource> resource;
  std::vector<ScopeSpans> scope_spans;
  std::string schema_url;
};

// ---------------------------------------------------------------- collector.trace.v1

struct ExportTraceServiceRequest {
  std::vector<ResourceSpans> resource_spans;
};

struct ExportTracePartialSuccess {
  std::int64_t rejected_spans = 0;
  std::string error_message;
};

struct ExportTraceServiceResponse {
  std::optional<ExportTracePartialSuccess> partial_success;
};

}  // namespace velmor::otlp
