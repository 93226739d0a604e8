// The OTLP export units on inputs the Python object graph cannot produce
// (absent and empty values, nested key-value lists, bytes inside arrays, an
// envelope without header), the gzip member and base64, and the splitter's
// amount of work on a large export.
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "velmor/codec/otlp/otlp_caps.hpp"
#include "velmor/codec/otlp/otlp_map.hpp"
#include "velmor/codec/otlp/otlp_split.hpp"
#include "velmor/codec/otlp/pinned_list.hpp"
#include "velmor/core/base64.hpp"
#include "velmor/core/utf8.hpp"

using velmor::Bytes;
using namespace velmor::otlp;
namespace v1 = velmor::v1;

namespace {

// Converts a text literal to the byte type the export units take.
Bytes bytes(std::string_view text) { return velmor::to_bytes(text); }

// Builds a key-value pair for the input side (the envelope's `v1` types), always with a present
// value; an absent one is written out directly as a brace pair with `std::nullopt`.
v1::KeyValue v1_kv(std::string key, v1::AnyValue::Value value) {
  return {std::move(key), v1::AnyValue{std::move(value)}};
}

// Same as `v1_kv`, but for the output side's OTLP types.
KeyValue kv(std::string key, AnyValue::Value value) { return {std::move(key), AnyValue{std::move(value)}}; }

// Returns the first attribute whose key matches, or null if there is none; a test that expects one
// entry under a key relies on there being no second one.
const KeyValue* find(const std::vector<KeyValue>& attributes, std::string_view key) {
  for (const KeyValue& entry : attributes) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

// Lists the string elements of an array-valued attribute, with a placeholder for each non-string
// element so that a wrong kind still fails an equality check; a missing entry, an absent value or
// a non-array value gives an empty list.
std::vector<std::string> strings_of(const KeyValue* entry) {
  std::vector<std::string> out;
  if (entry == nullptr || !entry->value) return out;
  if (const auto* array = std::get_if<ArrayValue>(&entry->value->value)) {
    for (const AnyValue& element : array->values) {
      const auto* text = std::get_if<std::string>(&element.value);
      out.push_back(text != nullptr ? *text : "<not a string>");
    }
  }
  return out;
}

// The string value of an attribute; "<none>" for a missing one or another kind.
std::string string_of(const KeyValue* entry) {
  if (entry == nullptr || !entry->value) return "<none>";
  const auto* text = std::get_if<std::string>(&entry->value->value);
  return text != nullptr ? *text : "<none>";
}

// An envelope with no header and exactly one item that carries the given span.
v1::Envelope envelope_with(v1::Span span) {
  v1::Envelope envelope;
  envelope.items.emplace_back().payload = std::move(span);
  return envelope;
}

// Inflates a whole gzip member in one call: window bits 15 plus 16 make zlib expect the gzip
// wrapper rather than the zlib one.
Bytes gunzip(const Bytes& data) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return {};
  // One fixed 1 MiB output buffer; output that does not fit leaves `inflate` short of the stream
  // end, and the result is then empty.
  Bytes out(1 << 20);
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&stream, Z_FINISH);
  // Keeps only the bytes written, and only when the stream reached its end.
  out.resize(rc == Z_STREAM_END ? stream.total_out : 0);
  inflateEnd(&stream);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- base64 and gzip

TEST_CASE(base64_rfc4648_vectors) {
  // Pairs of input and expected base64, covering every padding case: for example, 1 input byte
  // gives two `=` and 2 give one.
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  // Structured bindings go over the pairs; `bytes` turns the view into the encoder's input.
  for (const auto& [input, expected] : vectors) {
    const Bytes data = bytes(input);
    CHECK(velmor::base64::encode(data.data(), data.size()) == expected);
    // `encoded_size` must give the exact output length, padding included: for example, 4 bytes
    // give 8 characters.
    CHECK(velmor::base64::encoded_size(data.size()) == expected.size());
  }
}

TEST_CASE(gzip_member_layout) {
  // An empty input, a short repeating one, and one of 300000 bytes that still inflates within
  // `gunzip`'s 1 MiB buffer.
  for (const std::string& text : {std::string(), std::string("hello hello hello"), std::string(300000, 'z')}) {
    const Bytes input = bytes(text);
    auto packed = gzip(input);
    CHECK(packed.has_value());
    // Every input must give the same ten-byte header.
    const Bytes header{0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};
    CHECK(Bytes(packed->begin(), packed->begin() + 10) == header);
    CHECK(gunzip(*packed) == input);
    const std::size_t n = packed->size();
    // Reads four bytes of the packed output as a little-endian 32-bit number.
    const auto le32 = [&](std::size_t at) {
      return std::uint32_t{(*packed)[at]} | std::uint32_t{(*packed)[at + 1]} << 8 |
             std::uint32_t{(*packed)[at + 2]} << 16 | std::uint32_t{(*packed)[at + 3]} << 24;
    };
    // The last four bytes hold the input length, and the four before them hold the CRC-32 of the
    // input.
    CHECK(le32(n - 4) == input.size());
    CHECK(le32(n - 8) == crc32(0, input.data(), static_cast<uInt>(input.size())));
  }
}

// ---------------------------------------------------------------- mapping

TEST_CASE(envelope_without_header) {
  v1::Span span;
  span.name = "s";
  // With no header to read, the resource attributes come only from fallbacks: four entries, a
  // service name with the Python suffix, an empty SDK version, no service version, and an empty
  // scope version.
  auto request = envelope_to_traces(envelope_with(std::move(span)), kPythonSdk);
  CHECK(request.resource_spans.size() == 1);
  const auto& attributes = request.resource_spans[0].resource->attributes;
  CHECK(attributes.size() == 4);
  CHECK(string_of(find(attributes, "service.name")) == "unknown_service:python");
  CHECK(string_of(find(attributes, "telemetry.sdk.version")).empty());
  CHECK(find(attributes, "service.version") == nullptr);
  CHECK(request.resource_spans[0].scope_spans[0].scope->version.empty());
}

// An item with no payload, a client report and a state snapshot each give nothing, so not even an
// empty resource group is produced.
TEST_CASE(items_without_span_payload_are_skipped) {
  v1::Envelope envelope;
  envelope.items.emplace_back();                                // no payload
  envelope.items.emplace_back().payload = v1::ClientReport{};   // a client report
  envelope.items.emplace_back().payload = v1::StateSnapshot{};  // a snapshot
  CHECK(envelope_to_traces(std::move(envelope), kPythonSdk).resource_spans.empty());
}

// An attribute with no value (`std::nullopt`) and one holding an empty value (`std::monostate`)
// must stay different after mapping, at the top level, inside a nested list and inside an array.
TEST_CASE(values_keep_absent_and_empty_apart) {
  v1::Span span;
  span.extra.push_back({"absent", std::nullopt});
  span.extra.push_back({"empty", v1::AnyValue{}});
  v1::KeyValueList list;
  list.values.push_back(v1_kv("inner", Bytes{1, 2}));
  list.values.push_back({"inner_absent", std::nullopt});
  span.extra.push_back(v1_kv("list", std::move(list)));
  v1::ArrayValue array;
  array.values.push_back(v1::AnyValue{});
  array.values.push_back(v1::AnyValue{2.5});
  span.extra.push_back(v1_kv("array", std::move(array)));
  // Out-of-range numbers: kind 99 must map to unspecified, and status code 7 to unset while its
  // message is kept.
  span.kind = 99;
  span.status = v1::Status{7, "odd"};

  // The mapped attributes keep the order of `extra`, so they are checked by position 0 to 3.
  const Span out = velmor::otlp::span(std::move(span));
  CHECK(out.kind == SPAN_KIND_UNSPECIFIED);
  CHECK(out.status && out.status->code == STATUS_CODE_UNSET && out.status->message == "odd");
  CHECK(!out.attributes[0].value);
  CHECK(out.attributes[1].value && std::holds_alternative<std::monostate>(out.attributes[1].value->value));
  const auto& nested = std::get<KeyValueList>(out.attributes[2].value->value).values;
  CHECK(std::get<Bytes>(nested[0].value->value) == (Bytes{1, 2}));
  CHECK(!nested[1].value);
  const auto& elements = std::get<ArrayValue>(out.attributes[3].value->value).values;
  CHECK(std::holds_alternative<std::monostate>(elements[0].value));
  CHECK(std::get<double>(elements[1].value) == 2.5);
}

// Numbers outside each vocabulary become a name made from the field's prefix, `_unrecognized_` and
// the number itself, for the transport protocol, a limitation code and a link reason.
TEST_CASE(unrecognised_numbers_keep_their_vocabulary_names) {
  v1::Span span;
  span.transport.emplace().protocol = 42;
  v1::SpanLink link;
  link.reason = 77;
  span.links.push_back(link);
  span.capture_integrity.emplace().limitation_codes = {57};
  const Span out = velmor::otlp::span(std::move(span));
  CHECK(string_of(find(out.attributes, "network.protocol.name")) == "protocol_unrecognized_42");
  CHECK(strings_of(find(out.attributes, "velmor.limitations")) ==
        std::vector<std::string>{"limitation_unrecognized_57"});
  CHECK(string_of(find(out.links[0].attributes, "velmor.link.reason")) == "link_reason_unrecognized_77");
}

TEST_CASE(confidence_reads_as_the_short_decimal) {
  // A plain widening of 0.9F gives about 0.8999999762, so equality with 0.9 holds only if the
  // conversion goes through the float's shortest decimal form.
  CHECK(float_to_double(0.9F) == 0.9);
  CHECK(float_to_double(0.1F) == 0.1);
  CHECK(float_to_double(0.0F) == 0.0);
  // 16777217 needs 25 significant bits, so the float literal already rounds to 16777216, and the
  // result must be exactly that.
  CHECK(float_to_double(16777217.0F) == 16777216.0);
}

// Runs the cases in this order so that a result left over from an earlier call would show up in a
// later one.
TEST_CASE(confidence_conversions_in_a_row_do_not_mix) {
  // Repeats, changes and signed zeros, one after the other on one thread.
  const std::pair<float, double> cases[] = {{0.9F, 0.9},   {0.9F, 0.9}, {0.1F, 0.1}, {0.9F, 0.9},
                                            {-0.0F, -0.0}, {0.0F, 0.0}, {0.3F, 0.3}, {0.3F, 0.3}};
  for (const auto& [value, expected] : cases) {
    const double converted = float_to_double(value);
    CHECK(converted == expected);
    // `==` treats -0.0 and 0.0 as equal, so the sign bit is compared on its own.
    CHECK(std::signbit(converted) == std::signbit(expected));
  }
}

// ---------------------------------------------------------------- caps and stripping

TEST_CASE(mark_truncated_forms) {
  // With no limitations entry, marking adds one holding a one-element array.
  std::vector<KeyValue> none;
  mark_truncated(none);
  CHECK(strings_of(find(none, "velmor.limitations")) == std::vector<std::string>{"otlp_attribute_truncated"});
  // Marking again must not add a second entry or a second marker.
  mark_truncated(none);
  CHECK(none.size() == 1 && strings_of(&none[0]).size() == 1);

  // An existing limitations entry that is absent, empty or a plain string is turned into the
  // one-element array where it stands, not joined by a second entry.
  for (std::optional<AnyValue> odd : {std::optional<AnyValue>(), std::optional<AnyValue>(AnyValue{}),
                                      std::optional<AnyValue>(AnyValue{std::string("x")})}) {
    std::vector<KeyValue> attributes{kv("a", true), {"velmor.limitations", odd}};
    mark_truncated(attributes);
    CHECK(attributes.size() == 2);
    CHECK(strings_of(&attributes[1]) == std::vector<std::string>{"otlp_attribute_truncated"});
  }
}

// One nested string and one bytes value on a link, both past a 30-byte cap.
TEST_CASE(capping_twice_marks_once_and_nested_values_are_capped) {
  ExportTraceServiceRequest request;
  Span& span = request.resource_spans.emplace_back().scope_spans.emplace_back().spans.emplace_back();
  KeyValueList list;
  list.values.push_back(kv("deep", std::string(40, 'd')));
  list.values.push_back({"absent", std::nullopt});
  span.attributes.push_back(kv("list", std::move(list)));
  span.links.emplace_back().attributes.push_back(kv("l", Bytes(60, 0)));
  velmor::Limits limits;
  limits.max_otlp_attribute_bytes = 30;  // the marker itself (24 bytes) stays whole
  cap_attribute_values(request, limits);
  // A second pass over values that are already capped must change nothing and must not add a
  // second marker.
  cap_attribute_values(request, limits);
  const auto& nested = std::get<KeyValueList>(span.attributes[0].value->value).values;
  // The string is cut to exactly the cap: 40 characters become 30.
  CHECK(std::get<std::string>(nested[0].value->value) == std::string(30, 'd'));
  // 21 bytes encode to 28 base64 characters, which fit in the 30-byte cap, while 22 would take 32.
  CHECK(std::get<Bytes>(span.links[0].attributes[0].value->value).size() == 21);
  CHECK(strings_of(find(span.attributes, "velmor.limitations")) ==
        std::vector<std::string>{"otlp_attribute_truncated"});
}

// Covers bytes inside an array, bytes inside a nested list that already has a stale companion, and
// an attribute with no value.
TEST_CASE(stripping_arrays_and_nested_lists) {
  std::vector<KeyValue> attributes;
  ArrayValue array;
  array.values.push_back(AnyValue{Bytes{0x00}});
  array.values.push_back(AnyValue{bytes("text")});
  attributes.push_back(kv("array", std::move(array)));
  KeyValueList list;
  list.values.push_back(kv("blob", Bytes{0xFF}));
  list.values.push_back(kv("blob.encoding", std::string("stale")));
  attributes.push_back(kv("list", std::move(list)));
  attributes.push_back({"absent", std::nullopt});
  // Bytes that pass the text check become plain strings, and all other bytes become base64.
  strip_kvs(attributes);

  CHECK(attributes.size() == 3);  // no companion for array elements or at the outer level
  const auto& elements = std::get<ArrayValue>(attributes[0].value->value).values;
  // The single zero byte is a control byte, not text, so it is base64-encoded.
  CHECK(std::get<std::string>(elements[0].value) == "AA==");
  CHECK(std::get<std::string>(elements[1].value) == "text");
  const auto& nested = std::get<KeyValueList>(attributes[1].value->value).values;
  // The nested list still has two entries: the stale `blob.encoding` is overwritten with `base64`,
  // not added a second time.
  CHECK(nested.size() == 2);
  CHECK(nested[0].key == "blob" && std::get<std::string>(nested[0].value->value) == "/w==");
  CHECK(nested[1].key == "blob.encoding" && std::get<std::string>(nested[1].value->value) == "base64");
  // An attribute with no value stays without one.
  CHECK(!attributes[2].value);
}

// One bytes attribute at each level: resource, scope, event and link.
TEST_CASE(stripping_covers_resource_scope_events_and_links) {
  ExportTraceServiceRequest request;
  ResourceSpans& resource_spans = request.resource_spans.emplace_back();
  resource_spans.resource.emplace().attributes.push_back(kv("r", Bytes{0x01}));
  ScopeSpans& scope_spans = resource_spans.scope_spans.emplace_back();
  scope_spans.scope.emplace().attributes.push_back(kv("s", bytes("ok")));
  Span& span = scope_spans.spans.emplace_back();
  span.events.emplace_back().attributes.push_back(kv("e", Bytes{0x02}));
  span.links.emplace_back().attributes.push_back(kv("l", bytes("fine")));
  // `r` and `e` are not text and gain a `.encoding` companion; `s` and `l` are valid text, so they
  // stay strings with no companion, as the link's single attribute shows.
  strip_bytes_values(request);
  CHECK(string_of(find(resource_spans.resource->attributes, "r.encoding")) == "base64");
  CHECK(string_of(find(scope_spans.scope->attributes, "s")) == "ok");
  CHECK(string_of(find(span.events[0].attributes, "e")) == "Ag==");
  CHECK(string_of(find(span.events[0].attributes, "e.encoding")) == "base64");
  CHECK(span.links[0].attributes.size() == 1);
}

// Keys are matched whole: prefixes, a bare `.encoding` and a doubled `.encoding.encoding` all
// survive.
TEST_CASE(drop_payload_attributes_by_exact_key) {
  std::vector<KeyValue> attributes{
      kv("velmor.input_data", std::string("a")),
      kv("velmor.input_data.encoding", std::string("base64")),
      kv("velmor.input_data_extra", std::string("keep")),
      kv(".encoding", std::string("keep")),
      kv("gen_ai.tool.call.result", std::string("r")),
      kv("velmor.output_data.encoding.encoding", std::string("keep")),
      kv("gen_ai.tool.call.arguments.encoding", std::string("x")),
  };
  // A payload key and its `.encoding` companion are both removed, and a companion goes even when
  // its base key is not there, as with the tool-call arguments entry.
  drop_payload_attributes(attributes);
  std::vector<std::string> keys;
  for (const KeyValue& entry : attributes) keys.push_back(entry.key);
  CHECK(keys ==
        (std::vector<std::string>{"velmor.input_data_extra", ".encoding", "velmor.output_data.encoding.encoding"}));
}

// ---------------------------------------------------------------- splitter

TEST_CASE(splitter_keeps_schema_urls_and_every_scope) {
  // 2 resources, each with 2 scopes of 3 spans whose names are 150 characters long.
  ExportTraceServiceRequest request;
  for (int r = 0; r < 2; ++r) {
    ResourceSpans& resource_spans = request.resource_spans.emplace_back();
    resource_spans.schema_url = "https://r" + std::to_string(r);
    for (int s = 0; s < 2; ++s) {
      ScopeSpans& scope_spans = resource_spans.scope_spans.emplace_back();
      scope_spans.schema_url = "https://s" + std::to_string(s);
      for (int i = 0; i < 3; ++i) scope_spans.spans.emplace_back().name = std::string(150, static_cast<char>('a' + i));
    }
  }
  velmor::Limits limits;
  // A 250-byte bound leaves room for only one such span per body, so the 12 spans give 12 bodies
  // and none is dropped.
  limits.max_otlp_request_bytes = 250;
  auto split = encode_requests(std::move(request), limits, false);
  CHECK(split && split->dropped == 0);
  CHECK(split->bodies.size() == 12);
  for (std::size_t i = 0; i < split->bodies.size(); ++i) {
    auto parsed = parse_request(split->bodies[i].view());
    CHECK(parsed && parsed->resource_spans.size() == 1);
    const ResourceSpans& resource_spans = parsed->resource_spans[0];
    CHECK(!resource_spans.resource);  // absent stays absent
    // Bodies come out in input order, 6 per resource and 3 per scope: for example, body 7 is
    // resource 7/6 = 1 and scope 7/3 % 2 = 0.
    CHECK(resource_spans.schema_url == "https://r" + std::to_string(i / 6));
    CHECK(resource_spans.scope_spans[0].schema_url == "https://s" + std::to_string(i / 3 % 2));
    CHECK(resource_spans.scope_spans[0].spans.size() == 1);
  }
}

TEST_CASE(splitter_work_on_a_large_export) {
  // 1,000 spans with 4 KiB text payloads under the default 4 MiB bound.
  ExportTraceServiceRequest request;
  // One resource and one scope hold all 1000 spans.
  ResourceSpans& resource_spans = request.resource_spans.emplace_back();
  resource_spans.resource.emplace().attributes.push_back(kv("service.name", std::string("bench")));
  ScopeSpans& scope_spans = resource_spans.scope_spans.emplace_back();
  for (int i = 0; i < 1000; ++i) {
    Span& span = scope_spans.spans.emplace_back();
    // Trace IDs repeat one byte per span and wrap after 256 spans; span IDs change every 8 spans.
    span.trace_id = Bytes(16, static_cast<std::uint8_t>(i));
    span.span_id = Bytes(8, static_cast<std::uint8_t>(i >> 3));
    span.name = "chat gpt-4o";
    std::string payload;
    // Numbers that depend on `i` make each span's payload different; the loop can overshoot 4096,
    // so the payload is then cut to exactly that size.
    while (payload.size() < 4096)
      payload += "message " + std::to_string(static_cast<std::size_t>(i) * 7919 + payload.size()) + " ";
    payload.resize(4096);
    span.attributes.push_back(kv("velmor.input_data", payload));
    span.attributes.push_back(kv("velmor.output_data", payload));
  }
  // Runs the same export once with gzip and once without.
  for (const bool compress : {true, false}) {
    velmor::Limits limits;
    limits.max_otlp_request_bytes = 1 << 20;  // about 8 parts
    // A copy of the request, so both runs start from the same input.
    auto split = encode_requests(ExportTraceServiceRequest(request), limits, compress);
    CHECK(split && split->dropped == 0);
    const SplitStats& stats = split->stats;
    std::printf("  compress=%d: %zu bodies, %llu sizings, %llu serialisations, %llu gzips\n", compress ? 1 : 0,
                split->bodies.size(), static_cast<unsigned long long>(stats.measurements),
                static_cast<unsigned long long>(stats.serializations),
                static_cast<unsigned long long>(stats.compressions));
    // The planner cuts about size/bound parts in one step: nothing like the
    // log2(n) levels of blind halving per body.
    CHECK(stats.measurements <= 2 * split->bodies.size() + 1);
    // Each body is serialised exactly once, and with gzip it is also compressed exactly once.
    CHECK(stats.serializations == split->bodies.size());
    CHECK(!compress || stats.compressions == split->bodies.size());
  }
}

// ---------------------------------------------------------------- text check

TEST_CASE(is_text_finds_every_byte_wherever_it_is) {
  // Every byte value at every position of texts of every length around the
  // block sizes of the vectorised check, against the byte-by-byte rule.
  const auto reference = [](const Bytes& data) {
    // Any byte below 0x20 other than tab, newline and carriage return fails; the rest must be
    // valid UTF-8.
    for (std::uint8_t b : data) {
      if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return false;
    }
    return velmor::utf8::is_valid({reinterpret_cast<const char*>(data.data()), data.size()});
  };
  int mismatches = 0;
  // Lengths just under, at and over 16, 64 and 128, so the changed byte lands in full blocks, at
  // block edges and in the tail.
  for (std::size_t size : {1UL, 15UL, 16UL, 17UL, 63UL, 64UL, 65UL, 80UL, 127UL, 128UL, 130UL, 250UL}) {
    // Steps one position at a time near the start and within three bytes of the end, and by seven
    // in between.
    for (std::size_t at = 0; at < size; at += (at < 3 || at + 3 > size ? 1 : 7)) {
      for (int value = 0; value < 256; ++value) {
        Bytes data(size, 'a');
        // The allowed newline is skipped when `at` is 1, so that the byte under test is not
        // overwritten.
        if (size > 2 && at != 1) data[1] = '\n';  // an allowed control byte in the same block
        data[at] = static_cast<std::uint8_t>(value);
        // Counts every disagreement and checks the total once, so a failure does not stop the
        // sweep.
        if (is_text(data) != reference(data)) ++mismatches;
      }
    }
  }
  CHECK(mismatches == 0);
  CHECK(is_text(bytes(std::string(100, 'x') + "\xC3\xA9")));  // a two-byte character after two blocks
  CHECK(!is_text(bytes(std::string(100, 'x') + "\xC3")));     // cut short
  // An empty input counts as text.
  CHECK(is_text(Bytes{}));
}

// ---------------------------------------------------------------- pinned list

TEST_CASE(pinned_list_items_stay_in_place_and_are_destroyed_once) {
  // Counts live items: each constructor adds one and each destructor takes one away, so a lost
  // item leaves it positive and a double destruction makes it negative.
  static int alive = 0;
  struct Item {
    std::string text = std::string(40, 'x');  // on the heap: a moved or lost item shows under ASan
    Item() { ++alive; }
    ~Item() { --alive; }
  };
  // Counts around the block size of 4: none, part of one block, exactly one block, one past it,
  // and more than two blocks.
  for (std::size_t count : {0UL, 1UL, 3UL, 4UL, 5UL, 9UL}) {
    {
      velmor::otlp::PinnedList<Item, 4> list;
      std::vector<Item*> made;
      for (std::size_t i = 0; i < count; ++i) {
        Item& item = list.emplace_back();
        item.text += std::to_string(i);
        made.push_back(&item);
      }
      // Move construction, then move assignment into a list that already holds one item, which
      // must be destroyed.
      velmor::otlp::PinnedList<Item, 4> moved(std::move(list));
      velmor::otlp::PinnedList<Item, 4> assigned;
      assigned.emplace_back();
      assigned = std::move(moved);
      // After the moves, only the `count` original items are alive.
      CHECK(alive == static_cast<int>(count));
      // Both lists that were moved from report a size of zero.
      CHECK(assigned.size() == count && list.size() == 0 && moved.size() == 0);
      for (std::size_t i = 0; i < count; ++i) {
        // Each item keeps its address through both moves, and its contents as well.
        CHECK(&assigned[i] == made[i]);
        CHECK(made[i]->text == std::string(40, 'x') + std::to_string(i));
      }
    }
    // Once the lists go out of scope, every item has been destroyed exactly once.
    CHECK(alive == 0);
  }
}
