// WireBuilder and EnvelopeWireWriter against the schema-driven encoder: a
// message written field by field in any order (repeated fields keeping
// theirs) serializes to the bytes encode_message makes of the same struct.
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "velmor/codec/envelope_wire.hpp"
#include "velmor/codec/field_wire.hpp"
#include "velmor/codec/message.hpp"
#include "velmor/codec/schema_spec.hpp"
#include "velmor/codec/wire_builder.hpp"

using velmor::Bytes;
using namespace velmor::codec;
namespace v1 = velmor::v1;

namespace {

using Op = std::function<void(WireBuilder&)>;

// Field writers keyed by field number; each field's writers keep their order.
using Ops = std::map<std::uint32_t, std::vector<Op>>;

// Runs every writer, picking the next field at random each time.
void run_interleaved(const Ops& ops, WireBuilder& out, std::mt19937& rng) {
  // Index of the next writer to run for each field.
  std::map<std::uint32_t, std::size_t> next;
  // Fields that still have writers left. Each field in ops needs at least one writer.
  std::vector<std::uint32_t> open;
  for (const auto& [field, list] : ops) open.push_back(field);
  while (!open.empty()) {
    const std::size_t pick = std::uniform_int_distribution<std::size_t>(0, open.size() - 1)(rng);
    const std::uint32_t field = open[pick];
    // Runs that field's next writer. Writers of the same field thus keep their order, while
    // different fields interleave at random.
    ops.at(field)[next[field]++](out);
    // A field is dropped once all its writers have run, which ends the loop when every writer has
    // run exactly once.
    if (next[field] == ops.at(field).size()) open.erase(open.begin() + static_cast<std::ptrdiff_t>(pick));
  }
}

Bytes built(WireBuilder& builder) {
  Bytes out(builder.size());
  // copy_to must end exactly at size() bytes, so the reported size and the bytes written agree.
  CHECK(builder.copy_to(out.data()) == out.data() + out.size());
  return out;
}

// Writes a KeyValue as a nested message. Within it, a string value goes out as field 1 and an
// int64 as varint field 3 of the inner AnyValue. The two closes end the AnyValue and then the
// KeyValue.
void put_key_value(WireBuilder& out, std::uint32_t field, const v1::KeyValue& kv) {
  out.open(field);
  put_bytes<&v1::KeyValue::key>(out, kv.key);
  open<&v1::KeyValue::value>(out);
  const auto& value = kv.value->value;
  if (const auto* text = std::get_if<std::string>(&value)) out.bytes(1, text->data(), text->size());
  if (const auto* number = std::get_if<std::int64_t>(&value)) out.varint(3, static_cast<std::uint64_t>(*number));
  out.close();
  out.close();
}

// The seed varies the counts and sizes. There are 2 + seed%4 pairs of extra entries and seed%3
// events, and odd seeds have a parent id but no error_type.
v1::Span sample_span(int seed) {
  v1::Span span;
  span.trace_id = Bytes(16, 0xAB);
  span.span_id = Bytes(8, static_cast<std::uint8_t>(seed));
  span.parent_span_id = seed % 2 ? Bytes(8, 7) : Bytes{};
  span.name = "chat gpt-4o #" + std::to_string(seed);
  span.kind = seed % 3;
  // A start time near 1.7e18 needs a long varint.
  span.start_time_unix_nano = std::uint64_t{1'700'000'000'000'000'000} + static_cast<std::uint64_t>(seed);
  span.status.emplace().code = seed % 2;
  for (int i = 0; i < 2 + seed % 4; ++i) {
    span.extra.push_back(
        {"key." + std::to_string(i), v1::AnyValue{std::string(static_cast<std::size_t>(i * 40), 'v')}});
    // An empty key and a non-positive int64, which is written as a ten-byte varint when negative.
    span.extra.push_back({"", v1::AnyValue{std::int64_t{-i}}});
  }
  for (int i = 0; i < seed % 3; ++i) {
    v1::SpanEvent& event = span.events.emplace_back();
    event.name = "event " + std::to_string(i);
    event.time_unix_nano = static_cast<std::uint64_t>(i);
    event.attributes.push_back({"index", v1::AnyValue{std::int64_t{i}}});
  }
  span.input_data = Bytes(static_cast<std::size_t>(100 + seed * 997), 'x');  // lengths of 1, 2 and 3 bytes
  v1::TransportAttributes& transport = span.transport.emplace();
  transport.connection_id = "conn-1";
  transport.timing.emplace().ttfb_ms = 210.5f;
  // Negative for every seed but 0.
  transport.request_size = -seed;
  transport.http.emplace().url = "https://api.openai.com/v1/chat/completions";
  transport.http->status_code = 200;
  transport.sse.emplace();  // present and empty
  transport.connection_reused = true;
  span.error_type = seed % 2 ? "" : "RateLimitError";
  span.capture_sources = {3, 0, 1};
  // 9001 is above 127, so it needs a multi-byte varint inside the packed list.
  span.capture_integrity.emplace().limitation_codes = {21, 9001};
  return span;
}

// The span's fields as writers, nested messages scrambled in turn.
Ops span_ops(const v1::Span& span, std::mt19937& rng) {
  // The writers capture span by reference, so span must outlive the returned Ops.
  Ops ops;
  ops[1].push_back([&](WireBuilder& o) { put<&v1::Span::trace_id>(o, span.trace_id); });
  ops[2].push_back([&](WireBuilder& o) { put<&v1::Span::span_id>(o, span.span_id); });
  ops[3].push_back([&](WireBuilder& o) { put<&v1::Span::parent_span_id>(o, span.parent_span_id); });
  ops[4].push_back([&](WireBuilder& o) { put<&v1::Span::name>(o, span.name); });
  ops[5].push_back([&](WireBuilder& o) { put<&v1::Span::kind>(o, span.kind); });
  ops[6].push_back([&](WireBuilder& o) { put<&v1::Span::start_time_unix_nano>(o, span.start_time_unix_nano); });
  ops[8].push_back([&](WireBuilder& o) {
    open<&v1::Span::status>(o);
    put<&v1::Status::message>(o, span.status->message);
    put<&v1::Status::code>(o, span.status->code);
    o.close();
  });
  // Each extra entry is a separate writer under field 9, so run_interleaved keeps them in their
  // original order.
  for (const v1::KeyValue& kv : span.extra) ops[9].push_back([&](WireBuilder& o) { put_key_value(o, 9, kv); });
  for (const v1::SpanEvent& event : span.events) {
    ops[10].push_back([&](WireBuilder& o) {
      open<&v1::Span::events>(o);
      // Inside the event the fields are written as 3, then the time, then the name, a different
      // order from their numbers. The encoder's bytes must still match.
      for (const v1::KeyValue& kv : event.attributes) put_key_value(o, 3, kv);
      put<&v1::SpanEvent::time_unix_nano>(o, event.time_unix_nano);
      put<&v1::SpanEvent::name>(o, event.name);
      o.close();
    });
  }
  ops[15].push_back([&](WireBuilder& o) { put<&v1::Span::input_data>(o, span.input_data); });
  // The seed is drawn from rng when the ops are built. The inner interleaving is therefore fixed
  // by the outer sequence, not by when this writer happens to run.
  ops[17].push_back([&span, seed = rng()](WireBuilder& o) {
    const v1::TransportAttributes& t = *span.transport;
    Ops inner;
    inner[1].push_back([&](WireBuilder& w) { put<&v1::TransportAttributes::connection_id>(w, t.connection_id); });
    inner[4].push_back([&](WireBuilder& w) {
      open<&v1::TransportAttributes::timing>(w);
      put<&v1::TransportTiming::ttfb_ms>(w, t.timing->ttfb_ms);
      w.close();
    });
    inner[5].push_back([&](WireBuilder& w) { put<&v1::TransportAttributes::request_size>(w, t.request_size); });
    inner[10].push_back([&](WireBuilder& w) {
      open<&v1::TransportAttributes::http>(w);
      put<&v1::HttpMeta::url>(w, t.http->url);
      put<&v1::HttpMeta::status_code>(w, t.http->status_code);
      w.close();
    });
    // Opens and closes straight away, so an empty but present nested message is written.
    inner[14].push_back([](WireBuilder& w) {
      open<&v1::TransportAttributes::sse>(w);
      w.close();
    });
    inner[27].push_back(
        [&](WireBuilder& w) { put<&v1::TransportAttributes::connection_reused>(w, t.connection_reused); });
    std::mt19937 inner_rng(static_cast<std::mt19937::result_type>(seed));
    open<&v1::Span::transport>(o);
    run_interleaved(inner, o, inner_rng);
    o.close();
  });
  ops[18].push_back([&](WireBuilder& o) { put<&v1::Span::error_type>(o, span.error_type); });
  ops[24].push_back([&](WireBuilder& o) { put<&v1::Span::capture_sources>(o, span.capture_sources); });
  ops[25].push_back([&](WireBuilder& o) {
    open<&v1::Span::capture_integrity>(o);
    put<&v1::CaptureIntegrity::limitation_codes>(o, span.capture_integrity->limitation_codes);
    o.close();
  });
  return ops;
}

}  // namespace

TEST_CASE(fields_in_any_order_serialize_as_the_struct) {
  WireBuilder builder;  // reused, as the encoder reuses it
  // 200 seeds over sample_span(seed % 5) give each of the five spans 40 different write orders.
  for (int seed = 0; seed < 200; ++seed) {
    std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
    const v1::Span span = sample_span(seed % 5);
    // Reset between runs because the builder is reused.
    builder.clear();
    run_interleaved(span_ops(span, rng), builder, rng);
    // Every open was matched by a close, leaving only the root level.
    CHECK(builder.depth() == 1);
    CHECK(built(builder) == encode_message(span));
  }
}

TEST_CASE(empty_and_nested_empty_messages) {
  WireBuilder builder;
  CHECK(builder.size() == 0);
  CHECK(built(builder).empty());
  v1::Span span;
  span.status.emplace();
  // An opened and closed status must encode as a Span whose status is present but empty.
  open<&v1::Span::status>(builder);
  builder.close();
  CHECK(built(builder) == encode_message(span));
}

TEST_CASE(envelope_items_then_header_serialize_as_the_struct) {
  // Several event_id lengths, from empty to one that needs a two-byte length prefix.
  for (const std::size_t header_text : {std::size_t{0}, std::size_t{10}, std::size_t{1017}, std::size_t{5000}}) {
    v1::Envelope envelope;
    EnvelopeWireWriter writer;
    WireBuilder payload;
    for (int i = 0; i < 4; ++i) {
      v1::EnvelopeItem& item = envelope.items.emplace_back();
      payload.clear();
      if (i == 2) {
        item.header.emplace().type = "state_snapshot";
        v1::StateSnapshot& snapshot = item.payload.emplace<v1::StateSnapshot>();
        snapshot.turn_index = 4;
        snapshot.conversation_state = Bytes(300, 'c');
        put<&v1::StateSnapshot::conversation_state>(payload, snapshot.conversation_state);
        put<&v1::StateSnapshot::turn_index>(payload, snapshot.turn_index);
        // Item 2 is a snapshot written in reverse field order; the other items are spans written
        // in scrambled order.
        writer.add_snapshot(payload);
      } else {
        item.header.emplace().type = "span";
        v1::Span& span = item.payload.emplace<v1::Span>();
        span = sample_span(i);
        std::mt19937 rng(static_cast<std::mt19937::result_type>(i));
        run_interleaved(span_ops(span, rng), payload, rng);
        writer.add_span(payload);
      }
    }
    // The header is built and set after all the items, yet the result must equal encode_message of
    // the envelope.
    v1::EnvelopeHeader& header = envelope.header.emplace();
    header.event_id = std::string(header_text, 'e');
    header.sent_at_unix_nano = 17;
    // The empty second adapter must still be written as an element.
    header.sdk.emplace().adapters = {"openai", ""};
    payload.clear();
    // Header fields are written out of numeric order, with sdk nested in the middle.
    put<&v1::EnvelopeHeader::sent_at_unix_nano>(payload, header.sent_at_unix_nano);
    open<&v1::EnvelopeHeader::sdk>(payload);
    put<&v1::SdkInfo::adapters>(payload, header.sdk->adapters);
    payload.close();
    put<&v1::EnvelopeHeader::event_id>(payload, header.event_id);
    writer.set_header(payload);
    const auto serialized = writer.serialized();
    CHECK(Bytes(serialized.begin(), serialized.end()) == encode_message(envelope));
  }
}

TEST_CASE(raw_pieces_of_every_short_size_land_exactly) {
  // Short pieces take the inline copy, longer ones memcpy; either must write
  // exactly the piece, at any offset, and nothing beyond it.
  std::vector<std::uint8_t> source(64);
  // Each source byte depends on its position, so a piece copied from the wrong place would show up
  // in the check.
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (std::size_t offset = 0; offset < 3; ++offset) {
    for (std::size_t size = 0; size <= 40; ++size) {
      // The piece is surrounded by 0xEE guard bytes: offset bytes before it and 8 after it.
      std::vector<std::uint8_t> out(offset + size + 8, 0xEE);
      Writer w(out.data() + offset);
      // Reads from the same offset it writes to, so each byte inside the piece must equal the
      // source byte at the same index.
      w.raw(source.data() + offset, size);
      CHECK(w.position() == out.data() + offset + size);
      for (std::size_t i = 0; i < out.size(); ++i) {
        const bool inside = i >= offset && i < offset + size;
        // Any byte outside the piece must still hold the 0xEE guard value.
        CHECK(out[i] == (inside ? source[i] : 0xEE));
      }
    }
  }
}
