// The mapping between the kit's value strings ("execute_tool",
// "body_cap_exceeded") and the schema's enumeration numbers. A value string is
// the schema value name without the enumeration prefix, in lower case; both
// directions go through the schema names, so nothing here can drift from the
// schema.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmor::codec {

struct EnumValue {
  std::int32_t number;
  std::string_view name;  // schema value name, "SPAN_KIND_CLIENT"
};

struct EnumInfo {
  std::string_view type;    // "SpanKind"
  std::string_view prefix;  // "SPAN_KIND"
  std::span<const EnumValue> values;
};

extern const EnumInfo kSpanKind;
extern const EnumInfo kStatusCode;
extern const EnumInfo kDirection;
extern const EnumInfo kProtocol;
extern const EnumInfo kModality;
extern const EnumInfo kLinkReason;
extern const EnumInfo kSnapshotType;
extern const EnumInfo kCaptureSource;
extern const EnumInfo kParentSource;
extern const EnumInfo kOperationName;
extern const EnumInfo kToolExecutionType;
extern const EnumInfo kLimitation;

// The schema value name a value string stands for: the prefix, "_", and the
// value upper-cased with full Unicode case mapping ("ß" gives "SS", "ı" gives
// "I"). Characters whose upper case is not ASCII are kept as they are: no
// schema name contains them, so the result then names no value either way.
std::string proto_name(std::string_view prefix, std::string_view value);

// Value string to number; nothing when the string names no value of the
// enumeration. Matching ignores case; "unspecified" (StatusCode: "unset") is 0.
std::optional<std::int32_t> to_proto(const EnumInfo& info, std::string_view value) noexcept;

// Number to value string: "" for 0, the lower-cased name without prefix for a
// named number, "<prefix>_unrecognized_<n>" otherwise.
std::string value_name(const EnumInfo& info, std::int32_t number);

// The schema value name of a number, if it has one.
std::optional<std::string_view> schema_name(const EnumInfo& info, std::int32_t number) noexcept;

inline std::optional<std::int32_t> span_kind_to_proto(std::string_view v) noexcept { return to_proto(kSpanKind, v); }
inline std::optional<std::int32_t> status_code_to_proto(std::string_view v) noexcept {
  return to_proto(kStatusCode, v);
}
inline std::optional<std::int32_t> direction_to_proto(std::string_view v) noexcept { return to_proto(kDirection, v); }
inline std::optional<std::int32_t> protocol_to_proto(std::string_view v) noexcept { return to_proto(kProtocol, v); }
inline std::optional<std::int32_t> modality_to_proto(std::string_view v) noexcept { return to_proto(kModality, v); }
inline std::optional<std::int32_t> link_reason_to_proto(std::string_view v) noexcept {
  return to_proto(kLinkReason, v);
}
inline std::optional<std::int32_t> snapshot_type_to_proto(std::string_view v) noexcept {
  return to_proto(kSnapshotType, v);
}
inline std::optional<std::int32_t> capture_source_to_proto(std::string_view v) noexcept {
  return to_proto(kCaptureSource, v);
}
inline std::optional<std::int32_t> parent_source_to_proto(std::string_view v) noexcept {
  return to_proto(kParentSource, v);
}
inline std::optional<std::int32_t> operation_name_to_proto(std::string_view v) noexcept {
  return to_proto(kOperationName, v);
}
inline std::optional<std::int32_t> tool_execution_type_to_proto(std::string_view v) noexcept {
  return to_proto(kToolExecutionType, v);
}
inline std::optional<std::int32_t> limitation_to_proto(std::string_view v) noexcept { return to_proto(kLimitation, v); }

inline std::string protocol_name(std::int32_t n) { return value_name(kProtocol, n); }
inline std::string limitation_name(std::int32_t n) { return value_name(kLimitation, n); }
inline std::string link_reason_name(std::int32_t n) { return value_name(kLinkReason, n); }
inline std::string parent_source_name(std::int32_t n) { return value_name(kParentSource, n); }
inline std::string capture_source_name(std::int32_t n) { return value_name(kCaptureSource, n); }

// Key of the Span.extra entries that carry limitation strings without a number.
inline constexpr std::string_view kUnmappedLimitationKey = "velmor.limitation.unmapped";

}  // namespace velmor::codec
