// The unmasked OTLP export over arbitrary envelopes: spans written straight
// from the envelope must give the bytes of the mapped path (map, cap, strip,
// serialize), as one request and as split bodies. The first three bytes pick
// the attribute cap, the request bound and compression; the rest is parsed
// as an envelope's protobuf bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "velmor/codec/envelope_codec.hpp"
#include "velmor/codec/otlp/otlp_export.hpp"
#include "velmor/codec/otlp/otlp_split.hpp"

namespace {

using velmor::Bytes;
using velmor::otlp::OtlpExport;

std::vector<Bytes> bodies_of(const velmor::otlp::Requests& requests) {
  std::vector<Bytes> out;
  for (const auto& body : requests.bodies) out.emplace_back(body.view().begin(), body.view().end());
  return out;
}

void check_one_request(const velmor::v1::Envelope& envelope, const velmor::Limits& limits) {
  auto reference = velmor::otlp::otlp_request(velmor::v1::Envelope(envelope), "off", {}, limits);
  auto direct = OtlpExport::build(velmor::v1::Envelope(envelope), "off", {}, limits);
  if (!reference || !direct) std::abort();
  Bytes written((*direct)->size());
  (*direct)->write(written.data());
  if (written != velmor::otlp::serialize_request(*reference)) std::abort();
}

void check_split(const velmor::v1::Envelope& envelope, const velmor::Limits& limits, bool compress) {
  auto reference = velmor::otlp::otlp_request(velmor::v1::Envelope(envelope), "off", {}, limits);
  auto direct = OtlpExport::build(velmor::v1::Envelope(envelope), "off", {}, limits);
  if (!reference || !direct) std::abort();
  auto expected = velmor::otlp::encode_requests(std::move(*reference), limits, compress);
  auto split = (*direct)->split(compress);
  if (expected.has_value() != split.has_value()) std::abort();
  if (expected && (bodies_of(*split) != bodies_of(*expected) || split->dropped != expected->dropped)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const auto envelope = velmor::codec::parse_envelope(std::span<const std::uint8_t>(data + 3, size - 3));
  if (!envelope) return 0;
  velmor::Limits limits;
  limits.max_otlp_attribute_bytes = data[0] == 0xFF ? std::size_t{1} << 20 : data[0];
  limits.max_otlp_request_bytes = std::size_t{data[1]} * 24;  // 0 included: everything is dropped
  check_one_request(*envelope, limits);
  check_split(*envelope, limits, (data[2] & 1) != 0);
  return 0;
}
