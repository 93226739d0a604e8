// OTLP request decoding over arbitrary bytes, then the export stages that a
// decoded request can meet: masking, attribute caps, bytes stripping and the
// splitter. The first byte picks the attribute cap, the second the request
// bound (and bit 7 compression); the rest is the request body.
//
// A parsed request re-serializes to bytes that parse back the same; after
// stripping no attribute holds bytes; every split body fits the bound, and
// the bodies' spans plus the dropped count account for every span.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "velmor/codec/otlp/otlp_caps.hpp"
#include "velmor/codec/otlp/otlp_redaction.hpp"
#include "velmor/codec/otlp/otlp_split.hpp"
#include "velmor/pii/engine.hpp"

namespace {

using namespace velmor::otlp;

bool holds_bytes(const AnyValue& value);

bool holds_bytes(const std::vector<KeyValue>& attributes) {
  for (const auto& kv : attributes) {
    if (kv.value && holds_bytes(*kv.value)) return true;
  }
  return false;
}

bool holds_bytes(const AnyValue& value) {
  return std::visit(
      [](const auto& item) {
        using V = std::remove_cvref_t<decltype(item)>;
        if constexpr (std::is_same_v<V, velmor::Bytes>) {
          return true;
        } else if constexpr (std::is_same_v<V, ArrayValue>) {
          for (const auto& element : item.values) {
            if (holds_bytes(element)) return true;
          }
          return false;
        } else if constexpr (std::is_same_v<V, KeyValueList>) {
          return holds_bytes(item.values);
        } else {
          return false;
        }
      },
      value.value);
}

bool any_bytes(const ExportTraceServiceRequest& request) {
  for (const auto& rs : request.resource_spans) {
    if (rs.resource && holds_bytes(rs.resource->attributes)) return true;
    for (const auto& ss : rs.scope_spans) {
      if (ss.scope && holds_bytes(ss.scope->attributes)) return true;
      for (const auto& span : ss.spans) {
        if (holds_bytes(span.attributes)) return true;
        for (const auto& event : span.events) {
          if (holds_bytes(event.attributes)) return true;
        }
        for (const auto& link : span.links) {
          if (holds_bytes(link.attributes)) return true;
        }
      }
    }
  }
  return false;
}

std::size_t span_count(const ExportTraceServiceRequest& request) {
  std::size_t n = 0;
  for (const auto& rs : request.resource_spans) {
    for (const auto& ss : rs.scope_spans) n += ss.spans.size();
  }
  return n;
}

const velmor::pii::PiiEngine& engine() {
  static const std::shared_ptr<const velmor::pii::PiiEngine> shared = [] {
    auto created = velmor::pii::engine_for({});
    if (!created) std::abort();
    return *created;
  }();
  return *shared;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::span<const std::uint8_t> body(data + 2, size - 2);
  auto request = parse_request(body);
  if (!request) {
    if (request.error().to_string().empty()) std::abort();
    return 0;
  }
  const velmor::Bytes first = serialize_request(*request);
  // Re-encoded bytes may be denser than the input: read them without a budget.
  const auto again = parse_request(first, SIZE_MAX);
  if (!again || serialize_request(*again) != first) std::abort();

  velmor::Limits limits;
  limits.max_otlp_attribute_bytes = data[0];
  limits.max_otlp_request_bytes = 64 + (data[1] & 0x7F) * 16;
  const bool compress = (data[1] & 0x80) != 0;

  velmor::otlp::mask_request(engine(), *request);
  cap_attribute_values(*request, limits);
  strip_bytes_values(*request);
  if (any_bytes(*request)) std::abort();

  const std::size_t spans = span_count(*request);
  auto split = encode_requests(std::move(*request), limits, compress);
  if (!split) std::abort();
  std::size_t sent = 0;
  for (const auto& piece : split->bodies) {
    if (piece.size() > limits.max_otlp_request_bytes) std::abort();
    if (compress) continue;  // the decoder reads plain protobuf only
    const auto decoded = parse_request(piece.view(), SIZE_MAX);
    if (!decoded) std::abort();
    sent += span_count(*decoded);
  }
  if (!compress && sent + split->dropped != spans) std::abort();
  return 0;
}
