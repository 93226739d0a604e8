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

  // One ResourceSpans holding one ScopeSpans with `spans`, in order.
  ExportTraceServiceRequest request(std::vector<Span> spans) const;
};

// One gzip member: the header 1F 8B 08 00 00000000 00 FF (no name, mtime 0,
// OS unknown), the raw deflate stream at level 6 (libdeflate's, about twice
// as fast as zlib's on export bodies at a like ratio), CRC-32 and length
// little-endian.
Result<Bytes, ExportError> gzip(std::span<const std::uint8_t> data);

// The plain protobuf encoding of a request, sized first so that the caller
// can provide the memory it is written into (a Python bytes object).
class RequestEncoding {
 public:
  explicit RequestEncoding(ExportTraceServiceRequest&& request);
  std::size_t size() const noexcept { return size_; }
  // Writes exactly size() bytes to `out`; once.
  void write(std::uint8_t* out);

 private:
  ExportTraceServiceRequest request_;
  codec::SizeCache cache_;
  std::size_t size_;
};

// Splits `request` into bodies of at most limits.max_otlp_request_bytes,
// gzip-compressed when `compress`. Spans are consumed in order; the
// concatenation of all bodies' spans is the input minus the dropped spans.
Result<Requests, ExportError> encode_requests(ExportTraceServiceRequest&& request, const Limits& limits, bool compress);

// The plain protobuf encoding of a request.
Bytes serialize_request(const ExportTraceServiceRequest& request);

// Parses an uncompressed request body ("protobuf decode failed: ..." on error),
// within a decoded-size budget: `size_budget`, else codec::otlp_budget of its size.
Result<ExportTraceServiceRequest, codec::CodecError> parse_request(std::span<const std::uint8_t> data);
Result<ExportTraceServiceRequest, codec::CodecError> parse_request(std::span<const std::uint8_t> data,
                                                                   std::size_t size_budget);

}  // namespace velmor::otlp
