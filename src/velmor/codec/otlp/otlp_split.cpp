#include "velmor/codec/otlp/otlp_split.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <new>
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
using Compressor = std::unique_ptr<libdeflate_compressor, FreeCompressor>;

void put_le32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Memory written before it is read, kept across the measurements of one
// export so that each one neither zero-fills nor faults in fresh pages.
class Scratch {
 public:
  std::uint8_t* reserve(std::size_t size) {
    if (size > capacity_) {
      data_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
      capacity_ = size;
    }
    return data_.get();
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
};

// What one export reuses from measurement to measurement.
struct Workspace {
  Compressor compressor;
  Scratch encoded;
  SplitStats stats;
};

std::size_t gzip_bound(libdeflate_compressor* compressor, std::size_t size) {
  return kGzipHeader.size() + libdeflate_deflate_compress_bound(compressor, size) + 8;
}

// The gzip member of `data` written to `out` (gzip_bound bytes); its size, or 0 on failure.
std::size_t gzip_into(libdeflate_compressor* compressor, std::span<const std::uint8_t> data, std::uint8_t* out) {
  std::copy(kGzipHeader.begin(), kGzipHeader.end(), out);
  const std::size_t bound = libdeflate_deflate_compress_bound(compressor, data.size());
  const std::size_t deflated =
      libdeflate_deflate_compress(compressor, data.data(), data.size(), out + kGzipHeader.size(), bound);
  if (deflated == 0) return 0;
  std::uint8_t* trailer = out + kGzipHeader.size() + deflated;
  put_le32(trailer, libdeflate_crc32(0, data.data(), data.size()));
  put_le32(trailer + 4, static_cast<std::uint32_t>(data.size()));  // modulo 2^32
  return kGzipHeader.size() + deflated + 8;
}

Result<Compressor, ExportError> make_compressor() {
  Compressor compressor(libdeflate_alloc_compressor(kGzipLevel));
  if (!compressor) return unexpected(ExportError{"gzip compress failed: out of memory"});
  return compressor;
}

struct TooBig {
  std::uint64_t size;
};
// One measurement: the final body, the size that was over the bound, or a compressor failure.
using Fit = std::variant<Body, TooBig, ExportError>;

Fit fit(const ExportTraceServiceRequest& request, std::uint64_t max, bool compress, Workspace& work) {
  ++work.stats.measurements;
  // Sizing alone settles a request over the bound, before any byte is written.
  codec::SizeCache cache;
  const std::size_t size = codec::encoded_size(request, cache);
  if (size > max) return TooBig{size};
  ++work.stats.serializations;
  if (!compress) {
    Body body(size);
    codec::encode_into(request, body.data(), cache);
    return body;
  }
  std::uint8_t* encoded = work.encoded.reserve(size);
  codec::encode_into(request, encoded, cache);
  ++work.stats.compressions;
  Body body(gzip_bound(work.compressor.get(), size));
  const std::size_t packed_size = gzip_into(work.compressor.get(), {encoded, size}, body.data());
  if (packed_size == 0) return ExportError{"gzip compress failed: output does not fit its bound"};
  if (packed_size > max) return TooBig{packed_size};
  body.shrink_to(packed_size);
  return body;
}

// Measures a request built from `spans` and hands the spans back afterwards.
Fit fit_spans(const Template& shape, std::vector<Span>& spans, std::uint64_t max, bool compress, Workspace& work) {
  ExportTraceServiceRequest request = shape.request(std::move(spans));
  Fit outcome = fit(request, max, compress, work);
  spans = std::move(request.resource_spans.front().scope_spans.front().spans);
  return outcome;
}

velmor::Status<ExportError> emit(const Template& shape, std::vector<Span>& spans, std::uint64_t max, bool compress,
                                 Workspace& work, Requests& requests) {
  if (spans.empty()) return Ok{};
  Fit measured = fit_spans(shape, spans, max, compress, work);
  if (auto* body = std::get_if<Body>(&measured)) {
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
    Fit alone = fit_spans(shape, spans, max, compress, work);
    if (auto* body = std::get_if<Body>(&alone)) {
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
    auto emitted = emit(shape, run, max, compress, work, requests);
    if (!emitted) return emitted;
  }
  return Ok{};
}

}  // namespace

Body::Body(std::size_t capacity)
    : data_(static_cast<std::uint8_t*>(std::malloc(capacity == 0 ? 1 : capacity))), size_(capacity) {
  if (!data_) throw std::bad_alloc();
}

void Body::shrink_to(std::size_t size) noexcept {
  if (size >= size_) return;
  // Shrinking in place: glibc splits the chunk or remaps its pages, no copy.
  if (auto* kept = static_cast<std::uint8_t*>(std::realloc(data_.get(), size == 0 ? 1 : size))) {
    static_cast<void>(data_.release());
    data_.reset(kept);
  }
  size_ = size;
}

void Body::Free::operator()(std::uint8_t* data) const noexcept { std::free(data); }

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
  auto compressor = make_compressor();
  if (!compressor) return unexpected(std::move(compressor.error()));
  const auto out = std::make_unique_for_overwrite<std::uint8_t[]>(gzip_bound(compressor->get(), data.size()));
  const std::size_t size = gzip_into(compressor->get(), data, out.get());
  if (size == 0) return unexpected(ExportError{"gzip compress failed: output does not fit its bound"});
  return Bytes(out.get(), out.get() + size);
}

Result<Requests, ExportError> encode_requests(ExportTraceServiceRequest&& request, const Limits& limits,
                                              bool compress) {
  Workspace work;
  if (compress) {
    auto compressor = make_compressor();
    if (!compressor) return unexpected(std::move(compressor.error()));
    work.compressor = std::move(*compressor);
  }
  Requests requests;
  for (ResourceSpans& resource_spans : request.resource_spans) {
    for (ScopeSpans& scope_spans : resource_spans.scope_spans) {
      const Template shape{resource_spans.schema_url, scope_spans.schema_url, resource_spans.resource,
                           scope_spans.scope};
      auto emitted = emit(shape, scope_spans.spans, limits.max_otlp_request_bytes, compress, work, requests);
      if (!emitted) return unexpected(std::move(emitted.error()));
    }
  }
  requests.stats = work.stats;
  return requests;
}

RequestEncoding::RequestEncoding(ExportTraceServiceRequest&& request)
    : request_(std::move(request)), size_(codec::encoded_size(request_, cache_)) {}

void RequestEncoding::write(std::uint8_t* out) { codec::encode_into(request_, out, cache_); }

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
