#include "velmor/codec/otlp/otlp_split.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <utility>
#include <variant>

#include "velmor/codec/decode_budget.hpp"
#include "velmor/codec/message.hpp"
#include "velmor/codec/otlp/otlp_caps.hpp"
#include "velmor/codec/otlp/otlp_spec.hpp"

namespace velmor::otlp {

namespace {

constexpr int kGzipLevel = 6;
constexpr std::array<std::uint8_t, 10> kGzipHeader{0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};

struct FreeCompressor {
  void operator()(libdeflate_compressor* compressor) const noexcept { libdeflate_free_compressor(compressor); }
};

void put_le32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

struct TooBig {
  std::uint64_t size;
};
// One measurement: the final body, the size that was over the bound, or a compressor failure.
using Fit = std::variant<Bytes, TooBig, ExportError>;

Fit fit(const ExportTraceServiceRequest& request, std::uint64_t max, bool compress, SplitStats& stats) {
  ++stats.measurements;
  // Sizing alone settles a request over the bound, before any byte is written.
  codec::SizeCache cache;
  const std::size_t size = codec::encoded_size(request, cache);
  if (size > max) return TooBig{size};
  ++stats.serializations;
  Bytes body(size);
  codec::encode_into(request, body.data(), cache);
  if (!compress) return body;
  ++stats.compressions;
  auto packed = gzip(body);
  if (!packed) return std::move(packed.error());
  if (packed->size() > max) return TooBig{packed->size()};
  return std::move(*packed);
}

// Measures a request built from `spans` and hands the spans back afterwards.
Fit fit_spans(const Template& shape, std::vector<Span>& spans, std::uint64_t max, bool compress, SplitStats& stats) {
  ExportTraceServiceRequest request = shape.request(std::move(spans));
  Fit outcome = fit(request, max, compress, stats);
  spans = std::move(request.resource_spans.front().scope_spans.front().spans);
  return outcome;
}

velmor::Status<ExportError> emit(const Template& shape, std::vector<Span>& spans, std::uint64_t max, bool compress,
                                 Requests& requests) {
  if (spans.empty()) return Ok{};
  Fit measured = fit_spans(shape, spans, max, compress, requests.stats);
  if (auto* body = std::get_if<Bytes>(&measured)) {
    requests.bodies.push_back(std::move(*body));
    return Ok{};
  }
  if (auto* error = std::get_if<ExportError>(&measured)) return unexpected(std::move(*error));
  const std::uint64_t size = std::get<TooBig>(measured).size;
  const std::size_t m = spans.size();

  if (m == 1) {
    // Alone and still too big: the payload goes, the rest of the span may fit.
    std::vector<KeyValue>& attributes = spans.front().attributes;
    const std::size_t before = attributes.size();
    drop_payload_attributes(attributes);
    if (attributes.size() < before) mark_truncated(attributes);
    Fit alone = fit_spans(shape, spans, max, compress, requests.stats);
    if (auto* body = std::get_if<Bytes>(&alone)) {
      requests.bodies.push_back(std::move(*body));
    } else if (auto* error = std::get_if<ExportError>(&alone)) {
      return unexpected(std::move(*error));
    } else {
      ++requests.dropped;
    }
    return Ok{};
  }

  // About size/max parts in one step instead of halving blindly; at least two.
  const std::uint64_t unit = max == 0 ? 1 : max;
  std::uint64_t parts = size / unit + (size % unit != 0 ? 1 : 0);
  parts = parts < 2 ? 2 : std::min<std::uint64_t>(parts, m);
  const std::size_t chunk = static_cast<std::size_t>((m + parts - 1) / parts);
  for (std::size_t start = 0; start < m; start += chunk) {
    const std::size_t end = std::min(start + chunk, m);
    std::vector<Span> run(std::make_move_iterator(spans.begin() + static_cast<std::ptrdiff_t>(start)),
                          std::make_move_iterator(spans.begin() + static_cast<std::ptrdiff_t>(end)));
    auto emitted = emit(shape, run, max, compress, requests);
    if (!emitted) return emitted;
  }
  return Ok{};
}

}  // namespace

ExportTraceServiceRequest Template::request(std::vector<Span> spans) const {
  ExportTraceServiceRequest out;
  ResourceSpans& resource_spans = out.resource_spans.emplace_back();
  resource_spans.resource = resource;
  resource_spans.schema_url = resource_schema_url;
  ScopeSpans& scope_spans = resource_spans.scope_spans.emplace_back();
  scope_spans.scope = scope;
  scope_spans.spans = std::move(spans);
  scope_spans.schema_url = scope_schema_url;
  return out;
}

Result<Bytes, ExportError> gzip(std::span<const std::uint8_t> data) {
  const std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor(libdeflate_alloc_compressor(kGzipLevel));
  if (!compressor) return unexpected(ExportError{"gzip compress failed: out of memory"});
  const std::size_t bound = libdeflate_deflate_compress_bound(compressor.get(), data.size());
  Bytes out(kGzipHeader.size() + bound + 8);
  std::copy(kGzipHeader.begin(), kGzipHeader.end(), out.begin());
  const std::size_t deflated = libdeflate_deflate_compress(compressor.get(), data.data(), data.size(),
                                                           out.data() + kGzipHeader.size(), bound);
  if (deflated == 0) return unexpected(ExportError{"gzip compress failed: output does not fit its bound"});
  out.resize(kGzipHeader.size() + deflated);
  put_le32(out, libdeflate_crc32(0, data.data(), data.size()));
  put_le32(out, static_cast<std::uint32_t>(data.size()));  // modulo 2^32
  return out;
}

Result<Requests, ExportError> encode_requests(ExportTraceServiceRequest&& request, const Limits& limits,
                                              bool compress) {
  Requests requests;
  for (ResourceSpans& resource_spans : request.resource_spans) {
    for (ScopeSpans& scope_spans : resource_spans.scope_spans) {
      const Template shape{resource_spans.schema_url, scope_spans.schema_url, resource_spans.resource,
                           scope_spans.scope};
      auto emitted = emit(shape, scope_spans.spans, limits.max_otlp_request_bytes, compress, requests);
      if (!emitted) return unexpected(std::move(emitted.error()));
    }
  }
  return requests;
}

Bytes serialize_request(const ExportTraceServiceRequest& request) { return codec::encode_message(request); }

Result<ExportTraceServiceRequest, codec::CodecError> parse_request(std::span<const std::uint8_t> data) {
  return parse_request(data, codec::otlp_budget(data.size()));
}

Result<ExportTraceServiceRequest, codec::CodecError> parse_request(std::span<const std::uint8_t> data,
                                                                  std::size_t size_budget) {
  auto parsed = codec::decode_message<ExportTraceServiceRequest>(data, size_budget);
  if (!parsed) return unexpected(codec::CodecError{codec::CodecError::Kind::Decode, parsed.error().to_string()});
  return std::move(*parsed);
}

}  // namespace velmor::otlp
