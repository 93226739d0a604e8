// The OTLP export pipeline behind encode_otlp_traces and
// encode_otlp_requests, run without the interpreter lock:
//
//   map (envelope_to_traces) -> mask (redact_request) -> cap -> strip
//
// then either one protobuf body or the splitter (encode_requests in
// otlp_split.hpp). OtlpExport runs it: without masking, the spans it can are
// written straight from views of the envelope's spans (otlp_direct.hpp), the
// same bytes without the OTLP structs in between; the views may also come
// from a reader of another source than a v1::Envelope (ViewedEnvelope).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/codec/otlp/otlp_direct.hpp"
#include "velmor/codec/otlp/otlp_schema.hpp"
#include "velmor/codec/otlp/otlp_span_view.hpp"
#include "velmor/codec/otlp/otlp_split.hpp"
#include "velmor/codec/otlp/pinned_list.hpp"
#include "velmor/codec/schema.hpp"
#include "velmor/core/limits.hpp"
#include "velmor/core/result.hpp"

namespace velmor::otlp {

// An envelope's spans read as views, with what the views point at besides
// the reader's own source, which must outlive the export made of it.
struct ViewedEnvelope {
  std::optional<v1::EnvelopeHeader> header;
  std::vector<SpanView> spans;
  ViewStore store;
  PinnedList<v1::Span> values;     // the nested messages the views point at
  std::deque<std::string> copies;  // data the reader could not view in place
};

// Builds the request to send: maps the envelope (consumed) for the Python
// kit, applies `pii_mode` ("off" or "mask", compared exactly; `pii_disabled`
// is read only for "mask"), caps attribute values and strips bytes values.
// The error is the text of the ValueError to raise.
Result<ExportTraceServiceRequest, std::string> otlp_request(v1::Envelope&& envelope, std::string_view pii_mode,
                                                            const std::vector<std::string>& pii_disabled,
                                                            const Limits& limits);

// The export of one envelope, ready to be written as one request or split
// into bodies.
class OtlpExport {
 public:
  // Consumes the envelope; the arguments are those of otlp_request, and so
  // is the error.
  static Result<std::unique_ptr<OtlpExport>, std::string> build(v1::Envelope&& envelope, std::string_view pii_mode,
                                                                const std::vector<std::string>& pii_disabled,
                                                                const Limits& limits);

  // The export without masking of spans read as views (the viewed data must
  // outlive the export).
  static std::unique_ptr<OtlpExport> build(ViewedEnvelope&& viewed, const Limits& limits);

  // The protobuf encoding of the whole request: 0 bytes for an envelope
  // without spans (an empty request).
  std::size_t size() const noexcept;
  // Writes exactly size() bytes.
  void write(std::uint8_t* out);

  // Bodies of at most limits.max_otlp_request_bytes (encode_requests).
  Result<Requests, ExportError> split(bool compress);

  // Keeps the views' list memory for the thread's next export (spare_vectors.hpp).
  ~OtlpExport();

  OtlpExport(const OtlpExport&) = delete;
  OtlpExport& operator=(const OtlpExport&) = delete;

 private:
  explicit OtlpExport(const Limits& limits)
      : limits_(limits), direct_(limits.max_otlp_attribute_bytes, viewed_.store) {}

  // Plans the viewed spans: written directly, or mapped when declined.
  void plan();

  Limits limits_;
  v1::Envelope envelope_;  // what the views show, when built from one
  ViewedEnvelope viewed_;
  DirectSpans direct_;
  std::vector<ScopeRun> runs_;  // at most one
};

}  // namespace velmor::otlp
