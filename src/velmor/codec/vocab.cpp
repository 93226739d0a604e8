/*
 * Builds, from the schema's enumeration lists, one table of (number, full schema name) pairs per
 * enumeration and an EnumInfo giving its type and prefix. It then converts through those tables in
 * both directions. Strings become numbers by upper-casing them code point by code point and
 * comparing each result against every name past its prefix, without building an intermediate
 * string. Numbers become strings by a linear search, removal of the prefix and ASCII lower-casing,
 * and a number with no name still yields a readable string.
 */
#include "velmor/codec/vocab.hpp"

#include <array>

#include "velmor/codec/schema_enums.hpp"

namespace velmor::codec {

namespace {

// Each list macro calls this once per (name, number) pair, so a table keeps list order and holds
// the stringified full schema name; every lookup below scans in that order and takes the first
// match.
#define VELMOR_ENUM_VALUE(name, number) EnumValue{number, #name},
constexpr EnumValue kSpanKindValues[] = {VELMOR_V1_SPAN_KIND(VELMOR_ENUM_VALUE)};
constexpr EnumValue kStatusCodeValues[] = {VELMOR_V1_STATUS_CODE(VELMOR_ENUM_VALUE)};
constexpr EnumValue kDirectionValues[] = {VELMOR_V1_DIRECTION(VELMOR_ENUM_VALUE)};
constexpr EnumValue kProtocolValues[] = {VELMOR_V1_PROTOCOL(VELMOR_ENUM_VALUE)};
constexpr EnumValue kModalityValues[] = {VELMOR_V1_MODALITY(VELMOR_ENUM_VALUE)};
constexpr EnumValue kLinkReasonValues[] = {VELMOR_V1_LINK_REASON(VELMOR_ENUM_VALUE)};
constexpr EnumValue kSnapshotTypeValues[] = {VELMOR_V1_SNAPSHOT_TYPE(VELMOR_ENUM_VALUE)};
constexpr EnumValue kCaptureSourceValues[] = {VELMOR_V1_CAPTURE_SOURCE(VELMOR_ENUM_VALUE)};
constexpr EnumValue kParentSourceValues[] = {VELMOR_V1_PARENT_SOURCE(VELMOR_ENUM_VALUE)};
constexpr EnumValue kOperationNameValues[] = {VELMOR_V1_OPERATION_NAME(VELMOR_ENUM_VALUE)};
constexpr EnumValue kToolExecutionTypeValues[] = {VELMOR_V1_TOOL_EXECUTION_TYPE(VELMOR_ENUM_VALUE)};
constexpr EnumValue kLimitationValues[] = {VELMOR_V1_LIMITATION(VELMOR_ENUM_VALUE)};
#undef VELMOR_ENUM_VALUE

// Upper case of one code point when it is ASCII (possibly several letters);
// empty when the upper case is not ASCII. Besides a-z only these code points
// have an all-ASCII upper case under full Unicode case mapping.
std::string_view ascii_upper(char32_t cp, char& scratch) noexcept {
  // ASCII results go through scratch because the returned view must point at storage, so the
  // caller must keep scratch alive while using the result; ASCII non-letters come back unchanged.
  if (cp < 0x80) {
    scratch = (cp >= 'a' && cp <= 'z') ? static_cast<char>(cp - 'a' + 'A') : static_cast<char>(cp);
    return {&scratch, 1};
  }
  switch (cp) {
    case 0x00DF: return "SS";  // sharp s
    case 0x0131: return "I";   // dotless i
    case 0x017F: return "S";   // long s
    case 0xFB00: return "FF";
    case 0xFB01: return "FI";
    case 0xFB02: return "FL";
    case 0xFB03: return "FFI";
    case 0xFB04: return "FFL";
    case 0xFB05: return "ST";
    case 0xFB06: return "ST";
    default: return {};
  }
}

// Decodes one code point of UTF-8 at text[i] and advances i. A byte that does
// not start a complete sequence decodes as U+FFFD, whose upper case is not ASCII.
char32_t next_code_point(std::string_view text, std::size_t& i) noexcept {
  // Precondition: i < text.size(). A stray continuation byte, or a sequence cut off by the end of
  // the text, consumes only the lead byte.
  const auto lead = static_cast<unsigned char>(text[i++]);
  if (lead < 0x80) return lead;
  const std::size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  if (extra == 0 || i + extra > text.size()) return 0xFFFD;
  // The mask keeps the lead byte's payload bits (0x1F, 0x0F or 0x07 for 1, 2 or 3 extra bytes);
  // for "ß" (C3 9F) this gives 0x03, then (0x03 << 6) | 0x1F = 0xDF.
  char32_t cp = lead & (0x3Fu >> extra);
  for (std::size_t k = 0; k < extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i++]) & 0x3Fu);
  return cp;
}

}  // namespace

// These const definitions have external linkage only because vocab.hpp declared them extern first;
// their spans refer to the static arrays above.
#define VELMOR_ENUM_INFO(var, type, prefix, values) const EnumInfo var{type, prefix, values};
VELMOR_ENUM_INFO(kSpanKind, "SpanKind", "SPAN_KIND", kSpanKindValues)
VELMOR_ENUM_INFO(kStatusCode, "StatusCode", "STATUS_CODE", kStatusCodeValues)
VELMOR_ENUM_INFO(kDirection, "Direction", "DIRECTION", kDirectionValues)
VELMOR_ENUM_INFO(kProtocol, "Protocol", "PROTOCOL", kProtocolValues)
VELMOR_ENUM_INFO(kModality, "Modality", "MODALITY", kModalityValues)
VELMOR_ENUM_INFO(kLinkReason, "LinkReason", "LINK_REASON", kLinkReasonValues)
VELMOR_ENUM_INFO(kSnapshotType, "SnapshotType", "SNAPSHOT_TYPE", kSnapshotTypeValues)
VELMOR_ENUM_INFO(kCaptureSource, "CaptureSource", "CAPTURE_SOURCE", kCaptureSourceValues)
VELMOR_ENUM_INFO(kParentSource, "ParentSource", "PARENT_SOURCE", kParentSourceValues)
VELMOR_ENUM_INFO(kOperationName, "OperationName", "OPERATION_NAME", kOperationNameValues)
VELMOR_ENUM_INFO(kToolExecutionType, "ToolExecutionType", "TOOL_EXECUTION_TYPE", kToolExecutionTypeValues)
VELMOR_ENUM_INFO(kLimitation, "Limitation", "LIMITATION", kLimitationValues)
#undef VELMOR_ENUM_INFO

std::string proto_name(std::string_view prefix, std::string_view value) {
  std::string name(prefix);
  name += '_';
  // Each mapping in ascii_upper yields no more bytes than the UTF-8 it replaces ("ß" goes from 2
  // bytes to 2, U+FB03 from 3 to 3), so this reserve covers the whole result.
  name.reserve(name.size() + value.size());
  for (std::size_t i = 0; i < value.size();) {
    const std::size_t start = i;
    char scratch = 0;
    const std::string_view upper = ascii_upper(next_code_point(value, i), scratch);
    if (upper.empty()) {
      name.append(value.substr(start, i - start));
    } else {
      name.append(upper);
    }
  }
  return name;
}

std::optional<std::int32_t> to_proto(const EnumInfo& info, std::string_view value) noexcept {
  // Same as comparing proto_name(prefix, value) with every name, without
  // building it: all names start with the prefix and "_".
  const std::size_t skip = info.prefix.size() + 1;
  for (const EnumValue& candidate : info.values) {
    const std::string_view target = candidate.name.substr(skip);
    std::size_t matched = 0;
    bool equal = true;
    // Compares each upper-cased piece with the target at the matched offset, so "Client" against
    // target "CLIENT" advances matched to 6. A code point without an ASCII upper case rejects the
    // candidate at once.
    for (std::size_t i = 0; i < value.size() && equal;) {
      char scratch = 0;
      const std::string_view upper = ascii_upper(next_code_point(value, i), scratch);
      if (upper.empty() || target.substr(matched, upper.size()) != upper) {
        equal = false;
      } else {
        matched += upper.size();
      }
    }
    // Requiring the whole target rejects prefixes such as "cli" for CLIENT; an empty value matches
    // nothing.
    if (equal && matched == target.size() && !value.empty()) return candidate.number;
  }
  return std::nullopt;
}

std::optional<std::string_view> schema_name(const EnumInfo& info, std::int32_t number) noexcept {
  for (const EnumValue& candidate : info.values) {
    if (candidate.number == number) return candidate.name;
  }
  return std::nullopt;
}

std::string value_name(const EnumInfo& info, std::int32_t number) {
  // 0 always gives the empty string, even when the table names it.
  if (number == 0) return {};
  if (const auto name = schema_name(info, number)) {
    std::string_view rest = *name;
    // The prefix is stripped only when the name really starts with it and "_", so
    // "SPAN_KIND_CLIENT" becomes "client"; any other name is only lower-cased.
    if (rest.size() > info.prefix.size() && rest.substr(0, info.prefix.size()) == info.prefix &&
        rest[info.prefix.size()] == '_') {
      rest.remove_prefix(info.prefix.size() + 1);
    }
    std::string text(rest);
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
  }
  // SPAN_KIND with 42 gives "span_kind_unrecognized_42", and with -3 gives
  // "span_kind_unrecognized_-3".
  std::string text;
  for (char c : info.prefix) text += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  text += "_unrecognized_";
  text += std::to_string(number);
  return text;
}

}  // namespace velmor::codec
