// The unmasked export writes spans straight from the envelope; the mapped
// path (map, cap, strip, then the schema-driven encoder) is the reference.
// Generated envelopes, many of them at the edges of the caps, must give the
// same bytes both ways: one request, and the bodies of the splitter at small
// bounds (payloads dropped, spans dropped), with and without gzip.
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "velmor/codec/otlp/otlp_export.hpp"
#include "velmor/codec/otlp/otlp_split.hpp"

using velmor::Bytes;
using namespace velmor::otlp;
namespace v1 = velmor::v1;

namespace {

// Makes envelopes from a seeded Mersenne Twister, so a seed that fails and is printed gives the
// same envelope when run again.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // Uniform over 0 to n - 1; n must be at least 1.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  // True in `percent` of 100 draws.
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }

  // Text with multi-byte characters, so that cuts land inside them.
  std::string text(std::size_t max_size) {
    // Pieces of 1 to 4 bytes per character, plus a 7-byte fragment.
    static const char* const pieces[] = {"a", "Z", " ", "é", "€", "𝄞", "\n", "\t", "{\"k\":1}", "ß"};
    std::string out;
    // The loop can overshoot the drawn size by up to one piece, and a drawn size of 0 gives an
    // empty string.
    const std::size_t size = below(max_size + 1);
    while (out.size() < size) out += pieces[below(std::size(pieces))];
    return out;
  }

  // Printable text, text with a control byte, or binary bytes.
  Bytes payload(std::size_t max_size) {
    const std::string base = text(max_size);
    Bytes out(base.begin(), base.end());
    // Four cases with equal odds: one control byte (which may be an allowed tab or newline), all
    // random bytes, one invalid 0xFF byte, or the text left as it is.
    switch (below(4)) {
      case 0:
        if (!out.empty()) out[below(out.size())] = static_cast<std::uint8_t>(below(0x20));
        break;
      case 1:
        for (std::uint8_t& byte : out) byte = static_cast<std::uint8_t>(below(256));
        break;
      case 2:
        if (!out.empty()) out[below(out.size())] = 0xFF;  // invalid UTF-8
        break;
      default: break;
    }
    return out;
  }

  std::string key() {
    static const char* const keys[] = {"gen_ai.request.model",
                                       "user.id",
                                       "",
                                       "k",
                                       "velmor.input_data",
                                       "gen_ai.operation.name",
                                       "x.encoding",
                                       "velmor.limitations",
                                       "gen_ai.response.model",
                                       "velmor.output_data.encoding"};
    // Keys that send a span to the mapped path are rarer than plain ones.
    const std::size_t pick = below(std::size(keys) + 6);
    return pick < std::size(keys) ? keys[pick] : "attr." + std::to_string(pick);
  }

  v1::AnyValue scalar() {
    v1::AnyValue out;
    // Seven kinds with equal odds, the first of which leaves the value empty.
    switch (below(7)) {
      case 0: break;  // no value
      case 1: out.value = text(40); break;
      case 2: out.value = chance(50); break;
      // Integers from -524288 to 524287.
      case 3: out.value = static_cast<std::int64_t>(below(1 << 20)) - (1 << 19); break;
      case 4: out.value = 0.25 * static_cast<double>(below(100)); break;
      case 5: out.value = payload(40); break;
      default: out.value = std::string(chance(50) ? "chat" : "execute_tool"); break;
    }
    return out;
  }

  v1::AnyValue value() {
    // 10% arrays of 0 to 3 elements, 3% of the rest one-entry lists, and otherwise a scalar; array
    // elements recurse only 5% of the time, so nesting stays shallow.
    if (chance(10)) {
      v1::ArrayValue array;
      for (std::size_t i = below(4); i > 0; --i) array.values.push_back(chance(5) ? value() : scalar());
      return {std::move(array)};
    }
    if (chance(3)) {
      v1::KeyValueList list;
      list.values.push_back({key(), scalar()});
      return {std::move(list)};
    }
    return scalar();
  }

  std::vector<v1::KeyValue> attributes(std::size_t max_count) {
    std::vector<v1::KeyValue> out;
    for (std::size_t i = below(max_count + 1); i > 0; --i) {
      v1::KeyValue& entry = out.emplace_back();
      entry.key = key();
      // 5% of entries have no value at all.
      if (!chance(5)) entry.value = value();
    }
    return out;
  }

  Bytes id(std::size_t size) {
    // 10% of IDs are empty instead of full length.
    Bytes out(chance(10) ? 0 : size);
    for (std::uint8_t& byte : out) byte = static_cast<std::uint8_t>(below(256));
    return out;
  }

  v1::Span span() {
    v1::Span s;
    s.trace_id = id(16);
    s.span_id = id(8);
    s.parent_span_id = id(8);
    s.name = text(12);
    s.kind = static_cast<std::int32_t>(below(7));
    // Start time is zero 10% of the time; the end time, when set, is at most 999 after the start.
    s.start_time_unix_nano = chance(90) ? 1'700'000'000'000'000'000ULL + below(1000) : 0;
    s.end_time_unix_nano = chance(90) ? s.start_time_unix_nano + below(1000) : 0;
    if (chance(80)) s.status = v1::Status{static_cast<std::int32_t>(below(4)), text(10)};
    s.extra = attributes(8);
    if (chance(40))
      s.extra.push_back({"gen_ai.operation.name", v1::AnyValue{std::string(chance(50) ? "chat" : "execute_tool")}});
    if (chance(40)) s.extra.push_back({"gen_ai.request.model", v1::AnyValue{text(8)}});
    for (std::size_t i = below(3); i > 0; --i) {
      s.events.push_back({text(10), below(2) * 1'000'000ULL, attributes(3)});
    }
    for (std::size_t i = below(3); i > 0; --i) {
      s.links.push_back({id(16), id(8), attributes(3), static_cast<std::int32_t>(below(5))});
    }
    if (chance(70)) s.input_data = payload(300);
    if (chance(70)) s.output_data = payload(300);
    if (chance(50)) s.server_address = text(16);
    // Ports from -100 to 69899.
    s.server_port = chance(50) ? static_cast<std::int32_t>(below(70000)) - 100 : 0;
    if (chance(60)) {
      v1::TransportAttributes& transport = s.transport.emplace();
      transport.protocol = static_cast<std::int32_t>(below(12));
      if (chance(70))
        transport.http = v1::HttpMeta{text(6), static_cast<std::int32_t>(below(600)), text(30) + "?q=1#f"};
    }
    if (chance(50)) {
      v1::CorrelationInfo& correlation = s.correlation.emplace();
      // Confidences from 0 to 1 in steps of 0.1, computed in float.
      correlation.confidence = 0.1F * static_cast<float>(below(11));
      correlation.parent_source = static_cast<std::int32_t>(below(6));
      correlation.request_id = text(8);
      correlation.operation_id = text(8);
    }
    if (chance(60)) {
      v1::CaptureIntegrity& integrity = s.capture_integrity.emplace();
      integrity.request_body_captured = chance(50);
      integrity.truncated = chance(30);
      integrity.redacted = chance(30);
      // Dropped chunk counts from -2 to 2, and limitation codes from 0 to 44.
      integrity.dropped_chunk_count = static_cast<std::int32_t>(below(5)) - 2;
      for (std::size_t i = below(4); i > 0; --i)
        integrity.limitation_codes.push_back(static_cast<std::int32_t>(below(45)));
      if (chance(20)) integrity.limitation_codes.push_back(39);  // already marked truncated
    }
    if (chance(20)) s.error_type = text(12);
    return s;
  }

  v1::Envelope envelope() {
    v1::Envelope out;
    // 80% of envelopes have a header, and each part of the header is itself present 80% of the
    // time.
    if (chance(80)) {
      v1::EnvelopeHeader& header = out.header.emplace();
      if (chance(80)) header.sdk.emplace().version = "0.1.0";
      if (chance(80)) header.resource = v1::ResourceInfo{text(10), text(6), text(6)};
    }
    // 0 to 11 items, 10% of them state snapshots rather than spans.
    for (std::size_t i = below(12); i > 0; --i) {
      v1::EnvelopeItem& item = out.items.emplace_back();
      if (chance(90)) {
        item.payload = span();
      } else {
        item.payload = v1::StateSnapshot{};
      }
    }
    return out;
  }

 private:
  std::mt19937 rng_;
};

// Copies each body's bytes so that whole splits can be compared with `!=`.
std::vector<Bytes> bodies_of(const Requests& requests) {
  std::vector<Bytes> out;
  for (const Body& body : requests.bodies) out.emplace_back(body.view().begin(), body.view().end());
  return out;
}

}  // namespace

TEST_CASE(direct_and_mapped_requests_are_the_same_bytes) {
  // Caps from 0 up to 1 MiB, taken in turn by `seed % 11`.
  const std::uint64_t caps[] = {0, 1, 3, 4, 7, 8, 10, 25, 64, 200, 1 << 20};
  int mismatches = 0;
  for (std::uint32_t seed = 0; seed < 600; ++seed) {
    Generator generate(seed);
    const v1::Envelope envelope = generate.envelope();
    velmor::Limits limits;
    limits.max_otlp_attribute_bytes = caps[seed % std::size(caps)];

    // The reference path maps into a request and then serialises it; the direct path measures its
    // size first and then writes into a buffer of exactly that size.
    auto reference = otlp_request(v1::Envelope(envelope), "off", {}, limits);
    auto direct = OtlpExport::build(v1::Envelope(envelope), "off", {}, limits);
    CHECK(reference && direct);
    const Bytes expected = serialize_request(*reference);
    Bytes written((*direct)->size());
    (*direct)->write(written.data());
    // Only the first three differing seeds are printed, and all of them are counted.
    if (written != expected && ++mismatches <= 3) std::fprintf(stderr, "  one request differs: seed %u\n", seed);
  }
  CHECK(mismatches == 0);
}

TEST_CASE(direct_and_mapped_splits_are_the_same_bodies) {
  int mismatches = 0;
  for (std::uint32_t seed = 0; seed < 300; ++seed) {
    // Seeds 1000 to 1299, separate from the 0 to 599 used by the request test.
    Generator generate(1000 + seed);
    const v1::Envelope envelope = generate.envelope();
    velmor::Limits limits;
    // Every third seed uses a 16-byte attribute cap; the others use 1 MiB.
    limits.max_otlp_attribute_bytes = seed % 3 == 0 ? 16 : 1 << 20;
    limits.max_otlp_request_bytes = generate.below(1500);  // 0 included: everything is dropped
    // gzip on even seeds only.
    const bool compress = seed % 2 == 0;

    auto reference = otlp_request(v1::Envelope(envelope), "off", {}, limits);
    CHECK(reference.has_value());
    auto expected = encode_requests(std::move(*reference), limits, compress);
    auto direct = OtlpExport::build(v1::Envelope(envelope), "off", {}, limits);
    CHECK(direct.has_value());
    auto split = (*direct)->split(compress);
    CHECK(expected && split);
    // The bodies must match byte for byte, and the dropped count must match as well.
    if ((bodies_of(*split) != bodies_of(*expected) || split->dropped != expected->dropped) && ++mismatches <= 3) {
      std::fprintf(stderr, "  split differs: seed %u\n", 1000 + seed);
    }
  }
  CHECK(mismatches == 0);
}
