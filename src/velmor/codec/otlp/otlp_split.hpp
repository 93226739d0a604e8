// Cutting an OTLP request into bodies that each fit a byte bound.
//
// A receiver rejects a request whole, so a batch over its limit would lose
// every span in it. The splitter measures each FINAL body (gzip included when
// compressing) against the bound, cuts a run that does not fit into about
// size/bound parts, and recurses. A span that does not fit alone loses its
// payload attributes; if it still does not fit it is counted as dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmor/codec/envelope_codec.hpp"
#include "velmor/codec/message.hpp"
#include "velmor/codec/otlp/otlp_direct.hpp"
#include "velmor/codec/otlp/otlp_schema.hpp"
#include "velmor/core/bytes.hpp"
#include "velmor/core/limits.hpp"
#include "velmor/core/result.hpp"

namespace velmor::otlp {

// A failure of the compressor: "gzip compress failed: <reason>".
struct ExportError {
  std::string message;
};

// How much work the splitter did, for tests and tuning.
struct SplitStats {
  std::uint64_t measurements = 0;    // requests sized (one per fit)
  std::uint64_t serializations = 0;  // requests written out (sized within the bound)
  std::uint64_t compressions = 0;    // bodies gzipped
};

// A request body: storage that is written once and never zero-filled first
// (an export body runs to megabytes). A compressed body is written straight
// into storage of the compressor's bound and then shrunk to what it used,
// which gives the tail back without copying the body.
class Body {
 public:
  Body() = default;
  explicit Body(std::size_t capacity);  // throws std::bad_alloc
  std::uint8_t* data() noexcept { return data_.get(); }
  const std::uint8_t* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  std::span<const std::uint8_t> view() const noexcept { return {data_.get(), size_}; }
  // Keeps the first `size` bytes (at most the capacity) and releases the rest.
  void shrink_to(std::size_t size) noexcept;

 private:
  struct Free {
    void operator()(std::uint8_t* data) const noexcept;
  };
  std::unique_ptr<std::uint8_t, Free> data_;
  std::size_t size_ = 0;
};

struct Requests {
  std::vector<Body> bodies;   // complete request bodies, in emission order
  std::uint64_t dropped = 0;  // spans that did not fit even alone
  SplitStats stats;
};

// What every body cut from one ScopeSpans repeats.
struct Template {
  std::string resource_schema_url;
  std::string scope_schema_url;
  std::optional<Resource> resource;
  std::optional<InstrumentationScope> scope;
};

// The spans of one ScopeSpans, each written by the direct writer or mapped
// (already capped and stripped), with the template every request made of
// them repeats. Requests holding a run of the spans are sized without
// writing anything and written on demand.
class ScopeRun {
 public:
  // `direct` plans the spans added with add_direct and must outlive this.
  ScopeRun(const Template& shape, const DirectSpans* direct);
  ScopeRun(ScopeRun&&) noexcept;
  ~ScopeRun();

  void add_direct(std::size_t index);
  void add_mapped(Span&& span);

  std::size_t span_count() const noexcept { return spans_.size(); }
  // The request holding spans [begin, end) in order (at least one).
  std::size_t request_size(std::size_t begin, std::size_t end) const noexcept;
  // Writes exactly request_size(begin, end) bytes.
  void write_request(std::size_t begin, std::size_t end, std::uint8_t* out);
  // Removes the payload attributes of one span (marking the truncation);
  // false when it had none.
  bool drop_payloads(std::size_t index);

 private:
  struct Mapped;
  struct Item {
    std::size_t size = 0;  // the Span message
    std::size_t direct = 0;
    std::unique_ptr<Mapped> mapped;  // set for a mapped span
  };
  std::size_t scope_spans_size(std::size_t begin, std::size_t end) const noexcept;

  const DirectSpans* direct_;
  Bytes resource_field_;  // ResourceSpans.resource, key and length included; empty when absent
  Bytes scope_field_;     // ScopeSpans.scope, likewise
  Bytes resource_url_field_;
  Bytes scope_url_field_;
  std::vector<Item> spans_;
};

// One gzip member: the header 1F 8B 08 00 00000000 00 FF (no name, mtime 0,
// OS unknown), the raw deflate stream at level 6 (libdeflate's, about twice
// as fast as zlib's on export bodies at a like ratio), CRC-32 and length
// little-endian.
Result<Bytes, ExportError> gzip(std::span<const std::uint8_t> data);

// Splits `request` into bodies of at most limits.max_otlp_request_bytes,
// gzip-compressed when `compress`. Spans are consumed in order; the
// concatenation of all bodies' spans is the input minus the dropped spans.
Result<Requests, ExportError> encode_requests(ExportTraceServiceRequest&& request, const Limits& limits, bool compress);

// The same for runs already prepared, one after the other.
Result<Requests, ExportError> encode_requests(std::span<ScopeRun> runs, std::uint64_t max, bool compress);

// The plain protobuf encoding of a request.
Bytes serialize_request(const ExportTraceServiceRequest& request);

// Parses an uncompressed request body ("protobuf decode failed: ..." on error),
// within a decoded-size budget: `size_budget`, else codec::otlp_budget of its size.
Result<ExportTraceServiceRequest, codec::CodecError> parse_request(std::span<const std::uint8_t> data);
Result<ExportTraceServiceRequest, codec::CodecError> parse_request(std::span<const std::uint8_t> data,
                                                                   std::size_t size_budget);

}  // namespace velmor::otlp
