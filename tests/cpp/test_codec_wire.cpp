// The message machinery against hand-checked wire bytes, and the parse
// failures with their exact texts.
#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "velmor/codec/envelope_codec.hpp"
#include "velmor/codec/message.hpp"
#include "velmor/codec/schema_spec.hpp"
#include "velmor/codec/vocab.hpp"

using velmor::Bytes;
using namespace velmor::codec;
namespace v1 = velmor::v1;

namespace {

// Narrows each int to one byte, so expected wire bytes can be written as hex literals. A value
// above 255 would wrap modulo 256 rather than fail.
Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// Decodes data as T and returns "<ok>" on success, otherwise the error's full text, so one string
// comparison covers both a passing and a failing parse.
template <class T>
std::string parse_error(const Bytes& data) {
  auto parsed = decode_message<T>(data);
  return parsed ? std::string("<ok>") : parsed.error().to_string();
}

// Every message-level decode error text starts with this, ahead of the field path and the reason.
const std::string kPrefix = "failed to decode Protobuf message: ";

}  // namespace

TEST_CASE(empty_envelope_is_zero_bytes) {
  CHECK(encode_message(v1::Envelope{}).empty());
  auto parsed = decode_message<v1::Envelope>(Bytes{});
  CHECK(parsed && !parsed->header && parsed->items.empty());
}

TEST_CASE(present_empty_status_is_written) {
  v1::Span span;
  span.status.emplace();
  // 0x42 is (8 << 3) | 2, field 8 with the length-delimited wire type. The zero length shows that
  // a present but empty sub-message still gets its key, while an absent one gets nothing.
  CHECK(encode_message(span) == bytes({0x42, 0x00}));
  auto parsed = decode_message<v1::Span>(bytes({0x42, 0x00}));
  CHECK(parsed && parsed->status.has_value());
}

TEST_CASE(packed_capture_sources) {
  v1::Span span;
  span.capture_sources = {1, 2};
  // The key varint 0xC2 0x01 is 194, field 24 length-delimited, so both values go into one packed
  // run of length 2.
  CHECK(encode_message(span) == bytes({0xC2, 0x01, 0x02, 0x01, 0x02}));
  // Unpacked occurrences are accepted too and append.
  auto parsed = decode_message<v1::Span>(bytes({0xC2, 0x01, 0x02, 0x01, 0x02, 0xC0, 0x01, 0x07}));
  // 0xC0 0x01 is 192, the same field with the varint wire type. Its 7 is appended after the packed
  // 1 and 2.
  CHECK(parsed && parsed->capture_sources == std::vector<std::int32_t>({1, 2, 7}));
}

TEST_CASE(any_value_members) {
  v1::AnyValue value{Bytes{0x61}};
  CHECK(encode_message(value) == bytes({0x2A, 0x01, 0x61}));
  // A selected member is written even when it holds its default.
  CHECK(encode_message(v1::AnyValue{false}) == bytes({0x10, 0x00}));
  // A negative int64 is sign-extended to 64 bits, so its varint takes the full ten bytes.
  CHECK(encode_message(v1::AnyValue{std::int64_t{-1}}) ==
        bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  // With no member selected, nothing is written at all.
  CHECK(encode_message(v1::AnyValue{}).empty());
}

TEST_CASE(timing_and_correlation_bytes) {
  v1::TransportTiming timing;
  timing.ttfb_ms = 12.5f;
  // A float is written as a little-endian fixed32. 12.5f has the IEEE 754 bits 0x41480000, emitted
  // low byte first after the key.
  CHECK(encode_message(timing) == bytes({0x1D, 0x00, 0x00, 0x48, 0x41}));
  v1::CorrelationInfo correlation;
  correlation.parent_source = 7;
  CHECK(encode_message(correlation) == bytes({0x38, 0x07}));
}

TEST_CASE(negative_int32_is_ten_bytes) {
  v1::Span span;
  span.server_port = -1;
  // An int32 is widened to 64 bits before varint encoding, so -1 takes ten bytes after its
  // two-byte key, and decoding narrows it back.
  CHECK(encode_message(span) == bytes({0xA0, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  auto parsed = decode_message<v1::Span>(encode_message(span));
  CHECK(parsed && parsed->server_port == -1);
}

TEST_CASE(unnamed_limitation_survives) {
  v1::CaptureIntegrity integrity;
  // 9001 is outside the named codes. It must survive decode and re-encode unchanged, alongside the
  // named ones.
  integrity.limitation_codes = {21, 57, 9001};
  auto parsed = decode_message<v1::CaptureIntegrity>(encode_message(integrity));
  CHECK(parsed && parsed->limitation_codes == integrity.limitation_codes);
  CHECK(encode_message(*parsed) == encode_message(integrity));
}

TEST_CASE(merge_rules) {
  // Two header occurrences merge; a scalar's last value wins; items append.
  v1::Envelope a, b;
  a.header.emplace().event_id = "a";
  a.header->api_key = "key";
  b.header.emplace().event_id = "b";
  a.items.emplace_back().payload = v1::Span{};
  b.items.emplace_back().payload = v1::StateSnapshot{};
  Bytes both = encode_message(a);
  const Bytes second = encode_message(b);
  both.insert(both.end(), second.begin(), second.end());
  // Decoding the concatenation merges the two messages. Header fields set in b overwrite those in
  // a, so event_id becomes "b" while a's api_key survives.
  auto parsed = decode_message<v1::Envelope>(both);
  CHECK(parsed && parsed->header->event_id == "b" && parsed->header->api_key == "key");
  // Index 2 is the alternative that b's StateSnapshot occupies, so the second item came from b.
  CHECK(parsed && parsed->items.size() == 2 && parsed->items[1].payload.index() == 2);
}

TEST_CASE(map_round_trip_and_replace) {
  v1::ClientReport report;
  // The empty key with value 0 checks that an entry holding defaults still round-trips, and that
  // entry order is kept.
  report.discarded_events = {{"a", 1}, {"", 0}, {"b", -2}};
  auto parsed = decode_message<v1::ClientReport>(encode_message(report));
  CHECK(parsed && parsed->discarded_events == report.discarded_events);
  // A repeated key replaces the earlier value.
  auto twice = decode_message<v1::ClientReport>(
      bytes({0x12, 0x05, 0x0A, 0x01, 0x6B, 0x10, 0x01, 0x12, 0x05, 0x0A, 0x01, 0x6B, 0x10, 0x02}));
  // Both entries carry the same key. The second value, 2, replaces the first instead of adding an
  // entry.
  CHECK(twice && twice->discarded_events.size() == 1 && twice->discarded_events[0].second == 2);
}

TEST_CASE(parse_error_texts) {
  // A key of 0 is rejected before any field lookup.
  CHECK(parse_error<v1::Envelope>(bytes({0x00})) == kPrefix + "invalid tag value: 0");
  // 0x80 sets the continuation bit with no byte after it.
  CHECK(parse_error<v1::Envelope>(bytes({0x80})) == kPrefix + "invalid varint");
  // Ten bytes whose last carries bits past the 64th cannot form a valid varint.
  CHECK(parse_error<v1::Envelope>(bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02})) ==
        kPrefix + "invalid varint");
  // This varint is 0x10 << 28 = 4294967296, one past the 32-bit key range.
  CHECK(parse_error<v1::Envelope>(bytes({0x80, 0x80, 0x80, 0x80, 0x10})) == kPrefix + "invalid key value: 4294967296");
  // 0x0E is 14, whose low three bits give wire type 6, which has no meaning.
  CHECK(parse_error<v1::Envelope>(bytes({0x0E})) == kPrefix + "invalid wire type value: 6");
  // Field 1, the header, arrives as a varint. Errors inside a field carry "Message.field: " ahead
  // of the reason.
  CHECK(parse_error<v1::Envelope>(bytes({0x08, 0x01})) ==
        kPrefix + "Envelope.header: invalid wire type: Varint (expected LengthDelimited)");
  // The header declares 5 payload bytes but none follow.
  CHECK(parse_error<v1::Envelope>(bytes({0x0A, 0x05})) == kPrefix + "Envelope.header: buffer underflow");
  // 0x1C is an end-group key for field 3 with no group open.
  CHECK(parse_error<v1::Envelope>(bytes({0x1C})) == kPrefix + "unexpected end group tag");
  // 0x1B opens a group for field 3, but 0x24 closes one for field 4, which counts as the same
  // unexpected end.
  CHECK(parse_error<v1::Envelope>(bytes({0x1B, 0x24})) == kPrefix + "unexpected end group tag");
  // A matched start and end group for an unknown field, holding one varint, is skipped and the
  // parse succeeds.
  CHECK(parse_error<v1::Envelope>(bytes({0x1B, 0x08, 0x01, 0x1C})) == "<ok>");
  // 0x19 claims a fixed64 for field 3, but only one byte is left.
  CHECK(parse_error<v1::Envelope>(bytes({0x19, 0x00})) == kPrefix + "buffer underflow");
  // Span.name (field 4) holding 0xFF.
  CHECK(parse_error<v1::Envelope>(bytes({0x12, 0x05, 0x12, 0x03, 0x22, 0x01, 0xFF})) ==
        kPrefix + "Span.name: EnvelopeItem.payload: Envelope.items: invalid string value: data is not UTF-8 encoded");
  // A header whose declared length ends inside its first field's payload.
  CHECK(parse_error<v1::Envelope>(bytes({0x0A, 0x02, 0x0A, 0x02, 0x61, 0x62})) ==
        kPrefix + "Envelope.header: delimited length exceeded");
  // A fixed64 cut short inside a sub-message.
  CHECK(parse_error<v1::Envelope>(bytes({0x0A, 0x03, 0x21, 0x00, 0x00})) ==
        kPrefix + "EnvelopeHeader.sent_at_unix_nano: Envelope.header: buffer underflow");
}

TEST_CASE(recursion_limit) {
  // Envelope.items -> EnvelopeItem.span -> Span.extra -> KeyValue.value ->
  // AnyValue.array_value -> ArrayValue.values -> AnyValue ... The sub-messages
  // nest 2 + 2 + 2k deep; build one level past the limit and one at it.
  auto nest = [](int arrays) {
    v1::AnyValue value{std::string("x")};
    for (int i = 0; i < arrays; ++i) {
      v1::ArrayValue array;
      array.values.push_back(std::move(value));
      value = v1::AnyValue{std::move(array)};
    }
    v1::Span span;
    span.extra.push_back({"k", std::move(value)});
    v1::Envelope envelope;
    envelope.items.emplace_back().payload = std::move(span);
    return encode_message(envelope);
  };
  // depth: item 1, span 2, keyvalue 3, anyvalue 4, then 2 per array level.
  CHECK(decode_message<v1::Envelope>(nest(48)).has_value());  // innermost AnyValue at depth 100
  // 49 array levels put the innermost AnyValue at depth 102, past the limit. Only the tail is
  // compared because the field path before it is long, and the size check keeps substr in range.
  const std::string error = parse_error<v1::Envelope>(nest(49));
  CHECK(error.size() > 23 && error.substr(error.size() - 23) == "recursion limit reached");
}

TEST_CASE(vocabulary_rules) {
  CHECK(limitation_to_proto("body_cap_exceeded") == 21);
  CHECK(limitation_to_proto("BODY_CAP_EXCEEDED") == 21);
  CHECK(limitation_to_proto("unspecified") == 0);
  // Names match in either case, and "unspecified" maps to 0, but a name still carrying the enum
  // prefix is refused.
  CHECK(!limitation_to_proto("limitation_body_cap_exceeded"));
  CHECK(status_code_to_proto("unset") == 0);
  // For status codes the zero name is "unset", so "unspecified" is not accepted there.
  CHECK(!status_code_to_proto("unspecified"));
  CHECK(!span_kind_to_proto(""));
  CHECK(span_kind_to_proto("\xC4\xB1nternal") == 1);  // dotless i upper-cases to I
  // Upper-casing follows full Unicode rules, under which ß becomes two letters.
  CHECK(proto_name("LIMITATION",
                   "stra\xC3\x9F"
                   "e") == "LIMITATION_STRASSE");
  CHECK(limitation_name(0).empty());
  // Code 0 has no name. An unnamed 43 gets a generated name with its number, while 9001 gets one
  // fixed name.
  CHECK(limitation_name(43) == "limitation_unrecognized_43");
  CHECK(limitation_name(9001) == "vocabulary_unmapped");
  CHECK(capture_source_name(8) == "otel_bridge");
  CHECK(parent_source_name(1) == "contextvar");
  // A negative code keeps its sign in the generated name.
  CHECK(link_reason_name(-1) == "link_reason_unrecognized_-1");
  CHECK(protocol_name(9) == "protocol_unrecognized_9");
}

TEST_CASE(envelope_codec_errors) {
  // decode_envelope expects a zstd frame. Empty input is an incomplete frame, and eight arbitrary
  // bytes lack a valid frame header.
  CHECK(decode_envelope(Bytes{}).error().to_string() == "zstd decompress failed: incomplete frame");
  CHECK(decode_envelope(bytes({1, 2, 3, 4, 5, 6, 7, 8})).error().to_string() ==
        "zstd decompress failed: Unknown frame descriptor");
  auto empty = encode_envelope(v1::Envelope{}, velmor::Limits{});
  CHECK(empty && decode_envelope(*empty).has_value());
  Bytes half = *empty;
  // Halving a valid compressed empty envelope leaves its frame cut short.
  half.resize(half.size() / 2);
  CHECK(decode_envelope(half).error().to_string() == "zstd decompress failed: incomplete frame");
}
