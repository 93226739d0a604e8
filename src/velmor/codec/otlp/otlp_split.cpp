/*
 * Turns a mapped OTLP trace request into serialized export bodies that each stay within a byte
 * bound, optionally gzip-compressed. A ScopeRun holds the spans of one resource and scope pair,
 * plus their pre-encoded resource, scope and schema URL fields. Each span is either a direct item
 * written by DirectSpans or a mapped Span with a size cache, and the run can size and write any
 * contiguous range of its spans as a complete request. encode_requests passes each run to emit.
 * emit measures a range with fit and, when the range is too large, splits it recursively into
 * about size/max parts. A single span that still does not fit loses its payload attributes, and if
 * even that fails it is counted as dropped. Workspace carries the compressor, scratch buffer and
 * counters across measurements and keeps the first two for the thread's next export.
 */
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
#include "velmor/codec/field_wire.hpp"
#include "velmor/codec/message.hpp"
#include "velmor/codec/otlp/otlp_caps.hpp"
#include "velmor/codec/otlp/otlp_spec.hpp"
#include "velmor/codec/otlp/spare_vectors.hpp"

namespace velmor::otlp {

namespace {

// The compression level passed to libdeflate_alloc_compressor for every compressor this file
// creates.
constexpr int kGzipLevel = 6;
// The fixed gzip member header written ahead of each raw deflate stream; gzip_into appends the
// CRC-32 and length trailer after the stream.
constexpr std::array<std::uint8_t, 10> kGzipHeader{0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};

struct FreeCompressor {
  void operator()(libdeflate_compressor* compressor) const noexcept { libdeflate_free_compressor(compressor); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, FreeCompressor>;

// Little-endian: 0x01020304 is written as 04 03 02 01.
void put_le32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Memory written before it is read, kept across the measurements of one
// export so that each one neither zero-fills nor faults in fresh pages.
class Scratch {
 public:
  // Grows only: a larger request replaces the buffer without keeping its contents, and a smaller
  // one reuses the buffer as it is.
  std::uint8_t* reserve(std::size_t size) {
    if (size > capacity_) {
      data_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
      capacity_ = size;
    }
    return data_.get();
  }
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
};

// What one export reuses from measurement to measurement. The scratch and
// the compressor (whose tables are large too) are also kept per thread for
// the next export, as the planner's lists are (spare_vectors.hpp).
struct Workspace {
  // Takes over this thread's spare compressor and scratch and leaves empty ones behind. The
  // compressor may be null, and encode_requests fills it in only when compressing.
  Workspace()
      : compressor(std::exchange(spare_compressor(), nullptr)), encoded(std::exchange(spare_scratch(), Scratch{})) {}
  ~Workspace() {
    // The compressor goes back only into an empty slot. The scratch goes back only when it is
    // within kMaxSpareBytes and larger than the one already kept, so an oversized buffer is not
    // held by each thread.
    if (!spare_compressor()) spare_compressor() = std::move(compressor);
    if (encoded.capacity() <= kMaxSpareBytes && encoded.capacity() > spare_scratch().capacity()) {
      spare_scratch() = std::move(encoded);
    }
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  static Compressor& spare_compressor() noexcept {
    thread_local Compressor kept;
    return kept;
  }
  static Scratch& spare_scratch() noexcept {
    thread_local Scratch kept;
    return kept;
  }

  Compressor compressor;
  Scratch encoded;
  SplitStats stats;
};

// The header, the deflate bound and the eight-byte trailer: the most that gzip_into can write.
std::size_t gzip_bound(libdeflate_compressor* compressor, std::size_t size) {
  return kGzipHeader.size() + libdeflate_deflate_compress_bound(compressor, size) + 8;
}

// The gzip member of `data` written to `out` (gzip_bound bytes); its size, or 0 on failure.
std::size_t gzip_into(libdeflate_compressor* compressor, std::span<const std::uint8_t> data, std::uint8_t* out) {
  std::copy(kGzipHeader.begin(), kGzipHeader.end(), out);
  const std::size_t bound = libdeflate_deflate_compress_bound(compressor, data.size());
  const std::size_t deflated =
      libdeflate_deflate_compress(compressor, data.data(), data.size(), out + kGzipHeader.size(), bound);
  // A zero from libdeflate means the stream did not fit the bound.
  if (deflated == 0) return 0;
  std::uint8_t* trailer = out + kGzipHeader.size() + deflated;
  put_le32(trailer, libdeflate_crc32(0, data.data(), data.size()));
  put_le32(trailer + 4, static_cast<std::uint32_t>(data.size()));  // modulo 2^32
  // For 1000 input bytes deflated to 300, this returns 10 + 300 + 8 = 318.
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

// Measurements are counted on every call. Serializations are counted only for ranges under the
// bound, and compressions only when compressing. A compressed body can still exceed max; TooBig
// then carries the compressed size to emit.
Fit fit(ScopeRun& run, std::size_t begin, std::size_t end, std::uint64_t max, bool compress, Workspace& work) {
  ++work.stats.measurements;
  // Sizing alone settles a request over the bound, before any byte is written.
  const std::size_t size = run.request_size(begin, end);
  if (size > max) return TooBig{size};
  ++work.stats.serializations;
  if (!compress) {
    // An uncompressed body gets exactly request_size bytes, which write_request fills completely.
    Body body(size);
    run.write_request(begin, end, body.data());
    return body;
  }
  // The range is serialized into the reused scratch, compressed into a body sized at the gzip
  // bound, and the body is then shrunk to what was written.
  std::uint8_t* encoded = work.encoded.reserve(size);
  run.write_request(begin, end, encoded);
  ++work.stats.compressions;
  Body body(gzip_bound(work.compressor.get(), size));
  const std::size_t packed_size = gzip_into(work.compressor.get(), {encoded, size}, body.data());
  if (packed_size == 0) return ExportError{"gzip compress failed: output does not fit its bound"};
  if (packed_size > max) return TooBig{packed_size};
  body.shrink_to(packed_size);
  return body;
}

// Emits spans [begin, end) of the run, cutting it into parts while a part
// does not fit.
velmor::Status<ExportError> emit(ScopeRun& run, std::size_t begin, std::size_t end, std::uint64_t max, bool compress,
                                 Workspace& work, Requests& requests) {
  // An empty range, such as one from a run without spans, emits no body.
  if (begin == end) return Ok{};
  Fit measured = fit(run, begin, end, max, compress, work);
  if (auto* body = std::get_if<Body>(&measured)) {
    requests.bodies.push_back(std::move(*body));
    return Ok{};
  }
  if (auto* error = std::get_if<ExportError>(&measured)) return unexpected(std::move(*error));
  const std::uint64_t size = std::get<TooBig>(measured).size;
  const std::size_t m = end - begin;

  // A span that is too big on its own is measured again after drop_payloads, even when nothing was
  // dropped. If it still does not fit, it is counted in requests.dropped and the export does not
  // fail.
  if (m == 1) {
    // Alone and still too big: the payload goes, the rest of the span may fit.
    run.drop_payloads(begin);
    Fit alone = fit(run, begin, end, max, compress, work);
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
  // Worked example: a size of 2,500,000 with a max of 1,000,000 gives 3 parts; with m = 10 spans
  // the chunk is 4, so the ranges hold 4, 4 and 2 spans. A max of 0 counts in units of 1, so
  // nothing is divided by zero. parts never exceeds m, so each chunk holds at least one span.
  std::uint64_t parts = size / unit + (size % unit != 0 ? 1 : 0);
  parts = parts < 2 ? 2 : std::min<std::uint64_t>(parts, m);
  const std::size_t chunk = static_cast<std::size_t>((m + parts - 1) / parts);
  for (std::size_t start = begin; start < end; start += chunk) {
    auto emitted = emit(run, start, std::min(start + chunk, end), max, compress, work, requests);
    // The first error ends the export, and the bodies already emitted are discarded along with the
    // Requests.
    if (!emitted) return emitted;
  }
  return Ok{};
}

// The length-delimited field `key` holding `body`, encoded.
Bytes delimited_field(std::uint8_t key, const void* body, std::size_t size) {
  // The key, the length varint and the body, sized by codec::delimited_size so that the buffer is
  // exactly filled.
  Bytes out(codec::delimited_size(key, size));
  codec::Writer w(out.data());
  w.varint(key);
  w.varint(size);
  w.raw(body, size);
  return out;
}

// Nothing for an empty text (a proto3 default).
Bytes text_field(std::uint8_t key, std::string_view text) {
  return text.empty() ? Bytes() : delimited_field(key, text.data(), text.size());
}

// Nothing for an absent message; a present one is written even when empty.
template <class M>
Bytes message_field(std::uint8_t key, const std::optional<M>& message) {
  if (!message) return {};
  // Encoded once, so each request written from a run copies these bytes instead of encoding the
  // message again.
  const Bytes body = codec::encode_message(*message);
  return delimited_field(key, body.data(), body.size());
}

// Keys of the request framing: ExportTraceServiceRequest.resource_spans,
// ResourceSpans.resource / ScopeSpans.scope, ResourceSpans.scope_spans /
// ScopeSpans.spans, and the schema URLs.
constexpr std::uint8_t kFirstMessage = codec::make_key(1, codec::WireType::LengthDelimited);
constexpr std::uint8_t kSecondMessage = codec::make_key(2, codec::WireType::LengthDelimited);
constexpr std::uint8_t kSchemaUrl = codec::make_key(3, codec::WireType::LengthDelimited);

}  // namespace

// Allocates at least one byte, so a zero capacity cannot yield a null pointer that would read as a
// failed allocation. The contents start uninitialized.
Body::Body(std::size_t capacity)
    : data_(static_cast<std::uint8_t*>(std::malloc(capacity == 0 ? 1 : capacity))), size_(capacity) {
  if (!data_) throw std::bad_alloc();
}

void Body::shrink_to(std::size_t size) noexcept {
  // Only shrinks. When realloc fails, the old block is kept and only size_ changes.
  if (size >= size_) return;
  // Shrinking in place: glibc splits the chunk or remaps its pages, no copy.
  if (auto* kept = static_cast<std::uint8_t*>(std::realloc(data_.get(), size == 0 ? 1 : size))) {
    // Released rather than reset: realloc has already disposed of the old block, so freeing it
    // here would free it twice.
    static_cast<void>(data_.release());
    data_.reset(kept);
  }
  size_ = size;
}

void Body::Free::operator()(std::uint8_t* data) const noexcept { std::free(data); }

struct ScopeRun::Mapped {
  Span span;
  codec::SizeCache cache;
};

// The resource and the scope are both written under field 1 (kFirstMessage) of their enclosing
// messages. direct may be null when every span is added with add_mapped.
ScopeRun::ScopeRun(const Template& shape, const DirectSpans* direct)
    : direct_(direct),
      resource_field_(message_field(kFirstMessage, shape.resource)),
      scope_field_(message_field(kFirstMessage, shape.scope)),
      resource_url_field_(text_field(kSchemaUrl, shape.resource_schema_url)),
      scope_url_field_(text_field(kSchemaUrl, shape.scope_schema_url)) {}

ScopeRun::ScopeRun(ScopeRun&&) noexcept = default;
ScopeRun::~ScopeRun() = default;

// Needs a non-null direct_. The item's size comes from direct_ and is written as the span's length
// prefix.
void ScopeRun::add_direct(std::size_t index) {
  Item& item = spans_.emplace_back();
  item.size = direct_->size(index);
  item.direct = index;
}

void ScopeRun::add_mapped(Span&& span) {
  Item& item = spans_.emplace_back();
  // encoded_size fills the span's cache, which write_request rewinds and reads on each later write
  // of this span.
  item.mapped = std::make_unique<Mapped>(Mapped{std::move(span), {}});
  item.size = codec::encoded_size(item.mapped->span, item.mapped->cache);
}

// The scope field, each span framed as field 2, then the scope schema URL: the same order and
// sizes that write_request emits.
std::size_t ScopeRun::scope_spans_size(std::size_t begin, std::size_t end) const noexcept {
  std::size_t size = scope_field_.size() + scope_url_field_.size();
  for (std::size_t i = begin; i < end; ++i) size += codec::delimited_size(kSecondMessage, spans_[i].size);
  return size;
}

// fit allocates exactly this many bytes for an uncompressed body, so this size must agree byte for
// byte with what write_request writes.
std::size_t ScopeRun::request_size(std::size_t begin, std::size_t end) const noexcept {
  const std::size_t resource_spans = resource_field_.size() +
                                     codec::delimited_size(kSecondMessage, scope_spans_size(begin, end)) +
                                     resource_url_field_.size();
  return codec::delimited_size(kFirstMessage, resource_spans);
}

void ScopeRun::write_request(std::size_t begin, std::size_t end, std::uint8_t* out) {
  const std::size_t scope_spans = scope_spans_size(begin, end);
  codec::Writer w(out);
  w.varint(kFirstMessage);
  w.varint(resource_field_.size() + codec::delimited_size(kSecondMessage, scope_spans) + resource_url_field_.size());
  w.raw(resource_field_.data(), resource_field_.size());
  w.varint(kSecondMessage);
  w.varint(scope_spans);
  w.raw(scope_field_.data(), scope_field_.size());
  for (std::size_t i = begin; i < end; ++i) {
    Item& item = spans_[i];
    w.varint(kSecondMessage);
    w.varint(item.size);
    if (item.mapped) {
      // Rewound before each write, because a span can be written again in a later, smaller range
      // after a too-big measurement.
      item.mapped->cache.rewind();
      w = codec::Writer(codec::encode_into(item.mapped->span, w.position(), item.mapped->cache));
    } else {
      direct_->write(item.direct, w);
    }
  }
  // Field 3 follows the children in each message, so the scope URL closes ScopeSpans before the
  // resource URL closes ResourceSpans.
  w.raw(scope_url_field_.data(), scope_url_field_.size());
  w.raw(resource_url_field_.data(), resource_url_field_.size());
}

bool ScopeRun::drop_payloads(std::size_t index) {
  Item& item = spans_[index];
  // A direct span is first turned into a mapped one, because only a mapped Span's attributes can
  // be trimmed.
  if (!item.mapped) item.mapped = std::make_unique<Mapped>(Mapped{direct_->mapped(item.direct), {}});
  std::vector<KeyValue>& attributes = item.mapped->span.attributes;
  const std::size_t before = attributes.size();
  drop_payload_attributes(attributes);
  const bool dropped = attributes.size() < before;
  if (dropped) mark_truncated(attributes);
  // The span has changed, so its cached sizes are discarded before its size is measured again.
  item.mapped->cache = codec::SizeCache();
  item.size = codec::encoded_size(item.mapped->span, item.mapped->cache);
  return dropped;
}

// One-shot compression with a fresh compressor, separate from the per-thread compressor that
// encode_requests reuses.
Result<Bytes, ExportError> gzip(std::span<const std::uint8_t> data) {
  auto compressor = make_compressor();
  if (!compressor) return unexpected(std::move(compressor.error()));
  const auto out = std::make_unique_for_overwrite<std::uint8_t[]>(gzip_bound(compressor->get(), data.size()));
  const std::size_t size = gzip_into(compressor->get(), data, out.get());
  if (size == 0) return unexpected(ExportError{"gzip compress failed: output does not fit its bound"});
  return Bytes(out.get(), out.get() + size);
}

Result<Requests, ExportError> encode_requests(std::span<ScopeRun> runs, std::uint64_t max, bool compress) {
  Workspace work;
  // A compressor is needed only when compressing, and a new one is made only when none was left
  // over on this thread.
  if (compress && !work.compressor) {
    auto compressor = make_compressor();
    if (!compressor) return unexpected(std::move(compressor.error()));
    work.compressor = std::move(*compressor);
  }
  Requests requests;
  for (ScopeRun& run : runs) {
    auto emitted = emit(run, 0, run.span_count(), max, compress, work, requests);
    if (!emitted) return unexpected(std::move(emitted.error()));
  }
  requests.stats = work.stats;
  return requests;
}

Result<Requests, ExportError> encode_requests(ExportTraceServiceRequest&& request, const Limits& limits,
                                              bool compress) {
  // One run per resource and scope pair, in request order. The spans are moved out, so the
  // request's span lists are left holding moved-from spans.
  std::vector<ScopeRun> runs;
  for (ResourceSpans& resource_spans : request.resource_spans) {
    for (ScopeSpans& scope_spans : resource_spans.scope_spans) {
      const Template shape{resource_spans.schema_url, scope_spans.schema_url, resource_spans.resource,
                           scope_spans.scope};
      ScopeRun& run = runs.emplace_back(shape, nullptr);
      for (Span& span : scope_spans.spans) run.add_mapped(std::move(span));
    }
  }
  return encode_requests(runs, limits.max_otlp_request_bytes, compress);
}

Bytes serialize_request(const ExportTraceServiceRequest& request) { return codec::encode_message(request); }

Result<ExportTraceServiceRequest, codec::CodecError> parse_request(std::span<const std::uint8_t> data) {
  return parse_request(data, codec::otlp_budget(data.size()));
}

Result<ExportTraceServiceRequest, codec::CodecError> parse_request(std::span<const std::uint8_t> data,
                                                                   std::size_t size_budget) {
  auto parsed = codec::decode_message<ExportTraceServiceRequest>(data, size_budget);
  // Any decode failure becomes a CodecError of kind Decode that carries the decoder's message.
  if (!parsed) return unexpected(codec::CodecError{codec::CodecError::Kind::Decode, parsed.error().to_string()});
  return std::move(*parsed);
}

}  // namespace velmor::otlp
