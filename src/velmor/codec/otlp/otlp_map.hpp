// Envelope -> OTLP trace export request. The mapping consumes the envelope:
// ids, texts, payloads and attribute lists are moved, not copied. It never
// fails: whatever the envelope holds is carried over or left out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "velmor/codec/otlp/otlp_schema.hpp"
#include "velmor/codec/schema.hpp"

namespace velmor::otlp {

// The exporting kit, named in the resource and the instrumentation scope.
struct SdkIdentity {
  std::string_view language;    // "python"
  std::string_view scope_name;  // "velmor.python"
};

inline constexpr SdkIdentity kPythonSdk{"python", "velmor.python"};

// Attribute keys shared with the caps, the splitter and the masking walk.
inline constexpr std::string_view kLimitationsKey = "velmor.limitations";
inline constexpr std::string_view kInputDataKey = "velmor.input_data";
inline constexpr std::string_view kOutputDataKey = "velmor.output_data";
inline constexpr std::string_view kToolArgumentsKey = "gen_ai.tool.call.arguments";
inline constexpr std::string_view kToolResultKey = "gen_ai.tool.call.result";

// One ResourceSpans with one ScopeSpans holding the span items in order, or
// an empty request when the envelope holds no span.
ExportTraceServiceRequest envelope_to_traces(v1::Envelope&& envelope, const SdkIdentity& sdk);

Span span(v1::Span&& source);
SpanEvent event(v1::SpanEvent&& source);
SpanLink link(v1::SpanLink&& source);

KeyValue key_value(v1::KeyValue&& source);
AnyValue any_value(v1::AnyValue&& source);

KeyValue kv_str(std::string key, std::string value);
// "velmor.limitations" = an array holding one string per text, in order.
KeyValue kv_strs(std::vector<std::string> values);

// The float stored by the envelope as the double a reader expects: 0.9f
// becomes 0.9, not 0.8999999761581421.
double float_to_double(float value) noexcept;

}  // namespace velmor::otlp
