// The decoded-size budget of the message reader: what each decoded message
// is charged, the failure text, and that a parse within the budget is the
// same parse as without one.
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "velmor/codec/decode_budget.hpp"
#include "velmor/codec/envelope_codec.hpp"
#include "velmor/codec/message.hpp"
#include "velmor/codec/otlp/otlp_split.hpp"
#include "velmor/codec/schema_spec.hpp"

using velmor::Bytes;
using namespace velmor::codec;
namespace v1 = velmor::v1;

namespace {

// `count` copies of `item`, each as one Envelope.items entry (field 2).
Bytes items(std::size_t count, const Bytes& item) {
  // Each entry is key 0x12 followed by a one-byte length, so an item must be under 128 bytes. A
  // longer item would get a wrong length, since the cast keeps only the low byte.
  Bytes out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(0x12);
    out.push_back(static_cast<std::uint8_t>(item.size()));
    out.insert(out.end(), item.begin(), item.end());
  }
  return out;
}

// Parses through parse_envelope with an explicit budget and returns "<ok>" or the error text.
std::string error_text(const Bytes& data, std::size_t budget) {
  auto parsed = parse_envelope(data, budget);
  return parsed ? std::string("<ok>") : parsed.error().to_string();
}

// The charge for one empty EnvelopeItem: its struct plus the fixed per-message overhead.
constexpr std::size_t kItem = sizeof(v1::EnvelopeItem) + detail::kMessageOverhead;

}  // namespace

TEST_CASE(an_empty_item_costs_its_struct) {
  const Bytes data = items(1000, {});
  // 1000 empty items cost exactly 1000 * kItem, so that budget passes. One byte less fails, and
  // the error names the budget it was given.
  CHECK(parse_envelope(data, 1000 * kItem).has_value());
  CHECK(error_text(data, 1000 * kItem - 1) ==
        "protobuf decode failed: failed to decode Protobuf message: Envelope.items: decoded size exceeds the budget "
        "of " +
            std::to_string(1000 * kItem - 1) + " bytes");
}

TEST_CASE(sub_messages_inside_their_parent_cost_the_overhead_only) {
  // A span payload (oneof, field 2) holding a status (optional, field 8).
  const Bytes span_with_status = {0x12, 0x02, 0x42, 0x00};
  // The span lives inside the item's payload and the status inside the span. Neither is charged
  // its struct again, only one overhead each.
  const std::size_t each = kItem + 2 * detail::kMessageOverhead;
  CHECK(parse_envelope(items(10, span_with_status), 10 * each).has_value());
  CHECK(!parse_envelope(items(10, span_with_status), 10 * each - 1).has_value());
}

TEST_CASE(repeated_attributes_cost_struct_and_overhead) {
  // One span item whose extra (field 9) holds 100 empty key-values.
  Bytes span;
  for (int i = 0; i < 100; ++i) {
    span.push_back(0x4A);
    span.push_back(0x00);
  }
  // The span body is 200 bytes, over 127, so its length needs two varint bytes, 0xC8 then 0x01.
  // The item is then 203 bytes, written 0xCB 0x01 below.
  Bytes item = {0x12, static_cast<std::uint8_t>((span.size() & 0x7F) | 0x80),
                static_cast<std::uint8_t>(span.size() >> 7)};
  item.insert(item.end(), span.begin(), span.end());
  Bytes data = {0x12, static_cast<std::uint8_t>((item.size() & 0x7F) | 0x80),
                static_cast<std::uint8_t>(item.size() >> 7)};
  data.insert(data.end(), item.begin(), item.end());
  // The span is charged only overhead, while each of the 100 key-values, held in a repeated
  // container, is charged its struct plus overhead.
  const std::size_t cost = kItem + detail::kMessageOverhead + 100 * (sizeof(v1::KeyValue) + detail::kMessageOverhead);
  auto parsed = parse_envelope(data, cost);
  CHECK(parsed && std::get<v1::Span>(parsed->items.at(0).payload).extra.size() == 100);
  // The failure is reported at the innermost field, with the enclosing fields following it.
  CHECK(error_text(data, cost - 1).find("Span.extra: EnvelopeItem.payload: Envelope.items: decoded size exceeds") !=
        std::string::npos);
}

TEST_CASE(within_the_budget_the_parse_is_unchanged) {
  v1::Envelope envelope;
  envelope.header.emplace().event_id = "e-1";
  for (int i = 0; i < 50; ++i) {
    auto& span = envelope.items.emplace_back().payload.emplace<v1::Span>();
    span.name = "span " + std::to_string(i);
    span.extra.push_back({"k", v1::AnyValue{std::int64_t{i}}});
  }
  const Bytes wire = serialize_envelope(envelope);
  // SIZE_MAX acts as no limit. The default budget must give the same parse, shown by both results
  // reserializing to the original bytes.
  auto unbounded = parse_envelope(wire, SIZE_MAX);
  auto bounded = parse_envelope(wire);
  CHECK(unbounded && bounded && serialize_envelope(*bounded) == wire && serialize_envelope(*unbounded) == wire);
}

TEST_CASE(repeated_scalars_cost_their_slot_and_the_element_overhead) {
  // A span item whose capture_integrity (field 25) holds ten packed
  // limitation codes (field 9).
  Bytes integrity = {0x4A, 0x0A};
  for (int i = 0; i < 10; ++i) integrity.push_back(0x01);
  // 0xCA 0x01 is key 202, field 25 length-delimited, followed by the integrity message's one-byte
  // length.
  Bytes span = {0xCA, 0x01, static_cast<std::uint8_t>(integrity.size())};
  span.insert(span.end(), integrity.begin(), integrity.end());
  Bytes item = {0x12, static_cast<std::uint8_t>(span.size())};
  item.insert(item.end(), span.begin(), span.end());
  const std::size_t cost =
      kItem + 2 * detail::kMessageOverhead + 10 * (sizeof(std::int32_t) + detail::kElementOverhead);
  const Bytes data = items(1, item);
  CHECK(parse_envelope(data, cost).has_value());
  CHECK(!parse_envelope(data, cost - 1).has_value());
}

TEST_CASE(the_default_budget_is_proportional_to_the_input) {
  // The default budget is input bytes times kEnvelopeBudgetPerByte plus the floor, so empty input
  // still gets the floor.
  CHECK(envelope_budget(0) == kEnvelopeBudgetFloor);
  CHECK(envelope_budget(1000) == 1000 * kEnvelopeBudgetPerByte + kEnvelopeBudgetFloor);
  // The product overflows here, and the budget saturates at SIZE_MAX instead of wrapping.
  CHECK(envelope_budget(SIZE_MAX / 2) == SIZE_MAX);
  CHECK(otlp_budget(1000) == 1000 * kOtlpBudgetPerByte + kOtlpBudgetFloor);
  // Empty items charge far more than their two bytes: just past the floor's
  // worth fails, and the error names the budget.
  const std::size_t count = kEnvelopeBudgetFloor / (kItem - 2 * kEnvelopeBudgetPerByte) + 1;
  const Bytes data = items(count, {});
  auto parsed = parse_envelope(data);
  CHECK(!parsed &&
        parsed.error().to_string().find("decoded size exceeds the budget of " +
                                        std::to_string(envelope_budget(data.size())) + " bytes") != std::string::npos);
  CHECK(parse_envelope(items(count / 2, {})).has_value());
  // Other decoders keep reading without a budget.
  CHECK(decode_message<v1::Envelope>(items(1000, {}), SIZE_MAX).has_value());
}

TEST_CASE(otlp_requests_decode_within_a_budget_of_their_size) {
  // One resource, one scope, `count` empty spans: 2 wire bytes and a struct each.
  const auto request = [](std::size_t count) {
    Bytes spans;
    for (std::size_t i = 0; i < count; ++i) spans.insert(spans.end(), {0x12, 0x00});
    // Writes the key, then the body length as a varint, seven bits per byte with the low bits
    // first and the continuation bit on every byte but the last. For example, 300 gives 0xAC 0x02.
    const auto prefixed = [](std::uint8_t tag, const Bytes& body) {
      Bytes out = {tag};
      for (std::size_t n = body.size();; n >>= 7) {
        out.push_back(static_cast<std::uint8_t>((n & 0x7F) | (n >= 0x80 ? 0x80 : 0)));
        if (n < 0x80) break;
      }
      out.insert(out.end(), body.begin(), body.end());
      return out;
    };
    // The outer 0x0A body is the single resource entry, and the inner 0x12 body is its single
    // scope entry, whose items are the spans.
    return prefixed(0x0A, prefixed(0x12, spans));
  };
  constexpr std::size_t span = sizeof(velmor::otlp::Span) + detail::kMessageOverhead;
  // Half of the floor's worth of spans fits, whatever the per-byte rate adds.
  const std::size_t fit = kOtlpBudgetFloor / span / 2;
  auto small = velmor::otlp::parse_request(request(fit));
  CHECK(small && small->resource_spans.at(0).scope_spans.at(0).spans.size() == fit);
  // The same count rule as the envelope case, using the OTLP constants, so this request must be
  // refused.
  const Bytes large = request(kOtlpBudgetFloor / (span - 2 * kOtlpBudgetPerByte) + 1);
  auto refused = velmor::otlp::parse_request(large);
  CHECK(!refused && refused.error().to_string().find("ScopeSpans.spans: ResourceSpans.scope_spans: "
                                                     "ExportTraceServiceRequest.resource_spans: decoded size exceeds "
                                                     "the budget of " +
                                                     std::to_string(otlp_budget(large.size()))) != std::string::npos);
  // An explicit SIZE_MAX lifts the limit for the very request just refused.
  CHECK(velmor::otlp::parse_request(large, SIZE_MAX).has_value());
}
