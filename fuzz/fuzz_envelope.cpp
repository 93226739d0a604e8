// Envelope decoding over arbitrary bytes. The first byte picks the layer: the
// whole decoder (zstd frames, then protobuf), or the protobuf parser alone,
// which the fuzzer reaches far more often than through valid zstd frames.
// Whatever parses must re-serialize to bytes that parse back to the same
// serialization, and survive the envelope byte format (compress, decompress).
// A small decoded-size budget only ever cuts a parse short: what parses
// within it parses the same without it, and any other failure is the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "velmor/codec/envelope_codec.hpp"

namespace {

using velmor::codec::decode_envelope;
using velmor::codec::encode_envelope;
using velmor::codec::parse_envelope;
using velmor::codec::serialize_envelope;

void check_round_trip(const velmor::v1::Envelope& envelope) {
  // Re-encoding drops unknown fields and merges repeats, so the re-encoded
  // bytes may be denser than the input and over the budget of their size.
  const velmor::Bytes first = serialize_envelope(envelope);
  const auto again = parse_envelope(first, SIZE_MAX);
  if (!again || serialize_envelope(*again) != first) std::abort();

  velmor::Limits limits;
  limits.zstd_level = 1;
  const auto packed = encode_envelope(envelope, limits);
  if (!packed) std::abort();
  const auto unpacked = decode_envelope(*packed);
  if (!unpacked && unpacked.error().detail.find("decoded size exceeds the budget") != std::string::npos) return;
  if (!unpacked || serialize_envelope(*unpacked) != first) std::abort();
}

void check_budget(std::span<const std::uint8_t> input, std::size_t budget) {
  const auto bounded = parse_envelope(input, budget);
  const auto unbounded = parse_envelope(input, SIZE_MAX);
  if (bounded) {
    if (!unbounded || serialize_envelope(*bounded) != serialize_envelope(*unbounded)) std::abort();
  } else if (bounded.error().detail.find("decoded size exceeds the budget") == std::string::npos &&
             (unbounded || unbounded.error().detail != bounded.error().detail)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  if ((data[0] & 2) != 0) {
    check_budget(input, std::size_t{256} << (data[0] >> 4));
    return 0;
  }
  const auto envelope = (data[0] & 1) != 0 ? decode_envelope(input) : parse_envelope(input);
  if (envelope) {
    check_round_trip(*envelope);
  } else if (envelope.error().to_string().empty()) {
    std::abort();
  }
  return 0;
}
