// The masking walks over velmor.v1 envelopes and OTLP requests: which texts
// are masked, the markers, and the fail-closed replacement of a record whose
// masking fails (here provoked by text that is not UTF-8).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "check.hpp"
#include "velmor/codec/envelope_redaction.hpp"
#include "velmor/codec/otlp/otlp_redaction.hpp"
#include "velmor/codec/otlp/otlp_spec.hpp"
#include "velmor/codec/schema_spec.hpp"
#include "velmor/pii/engine.hpp"
#include "velmor/pii/record_walker.hpp"

using namespace velmor;
using velmor::pii::kFilterError;

namespace {

// Built on the first call and then shared by every test. engine_for's result is dereferenced once
// here and once more on return, so the static holds a pointer-like handle to the engine. It is
// given an empty list of names.
const pii::PiiEngine& engine() {
  static const auto e = *pii::engine_for(std::vector<std::string>{});
  return *e;
}

// A masked copy of kEmail must equal kMasked: only the address is swapped for the [EMAIL] marker,
// and the surrounding text stays.
const std::string kEmail = "reach me at jane@example.com";
const std::string kMasked = "reach me at [EMAIL]";
// The trailing 0xff byte never occurs in UTF-8. Masking a string that holds it fails, which lets
// the tests trigger the fail-closed path on demand.
const std::string kNotUtf8 = "jane@example.com \xff";

// Uses nothing but the value member, so the same helper builds both v1 and OTLP AnyValues holding
// a string.
template <class Any>
Any str_value(std::string s) {
  Any v;
  v.value = std::move(s);
  return v;
}

// Generic over the v1 and OTLP KeyValue types. Any is normally deduced from the argument, and the
// value is moved into the key-value's optional value member.
template <class KeyValue, class Any = decltype(*KeyValue{}.value)>
KeyValue kv(std::string key, Any value) {
  KeyValue out;
  out.key = std::move(key);
  out.value = std::move(value);
  return out;
}

v1::KeyValue v1_str(std::string key, std::string value) {
  return kv<v1::KeyValue>(std::move(key), str_value<v1::AnyValue>(std::move(value)));
}

otlp::KeyValue otlp_str(std::string key, std::string value) {
  return kv<otlp::KeyValue>(std::move(key), str_value<otlp::AnyValue>(std::move(value)));
}

// The string a value holds, or "<not a string>".
template <class Any>
std::string text_of(const std::optional<Any>& v) {
  // An absent value or a non-string alternative yields the marker text. A CHECK against kMasked
  // then fails instead of throwing bad_variant_access.
  if (!v || !std::holds_alternative<std::string>(v->value)) return "<not a string>";
  return std::get<std::string>(v->value);
}

// Every text field, and every bytes field meant to be read as text, holds kEmail. Ids, times and
// numbers get fixed values, so one span shows both what masking changes and what it must keep.
v1::Span full_span() {
  v1::Span s;
  // Fixed 16- and 8-character ids that later checks compare verbatim, including after a failed
  // span is replaced.
  s.trace_id = to_bytes("TRACE-ID-16bytes");
  s.span_id = to_bytes("SPANID08");
  s.parent_span_id = to_bytes("PARENT08");
  s.kind = 3;
  s.start_time_unix_nano = 10;
  s.end_time_unix_nano = 20;
  s.name = "chat";
  s.status = v1::Status{2, kEmail};
  s.extra.push_back(v1_str("user", kEmail));
  s.events.push_back(v1::SpanEvent{kEmail, 5, {v1_str("k", kEmail)}});
  s.links.push_back(v1::SpanLink{to_bytes("t"), to_bytes("s"), {v1_str("k", kEmail)}, 1});
  s.input_data = to_bytes(kEmail);
  s.output_data = to_bytes(kEmail);
  v1::TransportAttributes t;
  t.connection_id = kEmail;
  t.request_blob_ref = kEmail;
  t.response_blob_ref = kEmail;
  t.http = v1::HttpMeta{kEmail, 200, kEmail};
  t.grpc = v1::GrpcMeta{kEmail, kEmail, 1, 0, kEmail, kEmail};
  t.websocket = v1::WebSocketMeta{1, kEmail};
  t.mcp = v1::McpMeta{kEmail, kEmail};
  t.sse = v1::SseMeta{kEmail};
  t.a2a = v1::A2aMeta{kEmail, kEmail};
  s.transport = t;
  s.error_type = kEmail;
  s.server_address = kEmail;
  s.server_port = 443;
  s.workflow_name = kEmail;
  s.call_site = v1::CallSite{kEmail, 7, kEmail, kEmail};
  s.conversation = v1::ConversationContext{kEmail, kEmail, 3};
  // The fourth member is an id kept as bytes that happens to contain the address. The tests expect
  // it to come through unmasked.
  s.correlation = v1::CorrelationInfo{kEmail, kEmail, kEmail, to_bytes("jane@example.com"), 0.5f, 1};
  s.capture_sources = {1, 2};
  return s;
}

// Wraps the span as the payload of a single item whose header type is "span".
v1::Envelope envelope_with(v1::Span span) {
  v1::Envelope env;
  v1::EnvelopeItem item;
  item.header = v1::EnvelopeItemHeader{"span", 0};
  item.payload = std::move(span);
  env.items.push_back(std::move(item));
  return env;
}

// Throws bad_variant_access if item i holds something other than a Span.
v1::Span& first_span(v1::Envelope& env, std::size_t i = 0) { return std::get<v1::Span>(env.items[i].payload); }

}  // namespace

// Masks a fully populated span, then checks three things: texts at every level are masked,
// identifiers and numbers are not, and a capture_integrity marker appears.
TEST_CASE(envelope_span_fields_are_masked_and_marked) {
  auto env = envelope_with(full_span());
  codec::mask_envelope(engine(), env);
  const v1::Span& s = first_span(env);
  // "chat" holds no address, so the name must survive unchanged while texts in nested optional
  // messages are masked.
  CHECK(s.name == "chat" && s.transport->http->url == kMasked && s.call_site->module == kMasked);
  CHECK(text_of(s.extra[0].value) == kMasked);
  CHECK(text_of(s.events[0].attributes[0].value) == kMasked);
  CHECK(text_of(s.links[0].attributes[0].value) == kMasked);
  // Bytes that are valid UTF-8 are masked as text, the same way string fields are.
  CHECK(as_view(s.input_data) == kMasked);
  CHECK(as_view(s.output_data) == kMasked);
  // Keys, ids and numbers are never touched.
  CHECK(s.extra[0].key == "user");
  // The exempt bytes id still holds the literal address after the walk.
  CHECK(as_view(s.correlation->active_span_id_at_capture) == "jane@example.com");
  CHECK(s.server_port == 443 && s.kind == 3 && s.capture_sources.size() == 2);
  // The marker: created with everything else at its default.
  CHECK(s.capture_integrity && s.capture_integrity->redacted);
  // A newly created marker has only redacted set; every other flag, list and counter stays at its
  // default.
  CHECK(s.capture_integrity && !s.capture_integrity->truncated && s.capture_integrity->limitation_codes.empty() &&
        !s.capture_integrity->request_body_captured && s.capture_integrity->dropped_chunk_count == 0);
}

// The marker depends on whether something was actually changed, not on whether the walk ran.
TEST_CASE(envelope_span_marker_only_when_changed) {
  v1::Span clean;
  clean.name = "nothing here";
  // Keys are never masked, so an address-like key changes nothing and must not cause a marker.
  clean.extra.push_back(v1_str("a@b.io", "value"));  // a key that looks like an address
  auto env = envelope_with(clean);
  codec::mask_envelope(engine(), env);
  // Nothing was rewritten, so capture_integrity stays absent rather than being created with
  // redacted false.
  CHECK(!first_span(env).capture_integrity);
  CHECK(first_span(env).extra[0].key == "a@b.io");

  v1::Span existing;
  existing.name = kEmail;
  // A marker that already exists is updated in place: redacted is switched on and the other
  // members it carried are kept.
  existing.capture_integrity = v1::CaptureIntegrity{true, false, true, false, false, true, 4, {3}};
  auto env2 = envelope_with(existing);
  codec::mask_envelope(engine(), env2);
  const auto& ci = *first_span(env2).capture_integrity;
  CHECK(ci.redacted && ci.truncated && ci.request_headers_captured && ci.dropped_chunk_count == 4 &&
        ci.limitation_codes.size() == 1);
}

// Bytes that are not UTF-8 are left byte for byte and do not fail the record, unlike a string with
// the same fault. The valid copy is masked to a card form that keeps only the last four digits.
TEST_CASE(envelope_bytes_masked_only_when_utf8) {
  v1::Span s;
  s.input_data = to_bytes("card 4111 1111 1111 1111 \xff");
  s.output_data = to_bytes("card 4111 1111 1111 1111");
  auto env = envelope_with(s);
  codec::mask_envelope(engine(), env);
  CHECK(as_view(first_span(env).input_data) == "card 4111 1111 1111 1111 \xff");
  CHECK(as_view(first_span(env).output_data) == "card ****-****-****-1111");
}

// Masking reaches strings and bytes nested in arrays and key-value lists at any depth. Integers
// and booleans pass through untouched.
TEST_CASE(envelope_values_at_any_depth) {
  // extra = [ {"outer": kvlist[ "mid": array[ kvlist[ "leaf": email ], 7, true ] ] } ]
  v1::AnyValue leaf_list;
  leaf_list.value = v1::KeyValueList{{v1_str("leaf", kEmail)}};
  v1::AnyValue seven;
  seven.value = std::int64_t{7};
  v1::AnyValue yes;
  yes.value = true;
  v1::AnyValue raw;
  raw.value = to_bytes(kEmail);
  v1::AnyValue array;
  array.value = v1::ArrayValue{{leaf_list, seven, yes, raw}};
  // A key-value with no value: the walk must cope with the empty optional and leave it empty.
  v1::KeyValue absent;
  absent.key = "absent";
  v1::AnyValue mid;
  mid.value = v1::KeyValueList{{kv<v1::KeyValue>("mid", array), absent}};
  v1::Span s;
  s.extra.push_back(kv<v1::KeyValue>("outer", mid));
  auto env = envelope_with(s);
  codec::mask_envelope(engine(), env);
  const auto& outer = std::get<v1::KeyValueList>(first_span(env).extra[0].value->value);
  const auto& elements = std::get<v1::ArrayValue>(outer.values[0].value->value).values;
  const auto& leaf = std::get<v1::KeyValueList>(elements[0].value).values[0];
  CHECK(leaf.key == "leaf" && text_of(leaf.value) == kMasked);
  CHECK(std::get<std::int64_t>(elements[1].value) == 7 && std::get<bool>(elements[2].value));
  CHECK(as_view(std::get<Bytes>(elements[3].value)) == kMasked);
  CHECK(!outer.values[1].value);
  // A change made deep inside an attribute still marks the enclosing span.
  CHECK(first_span(env).capture_integrity && first_span(env).capture_integrity->redacted);
}

// Covers the envelope header and a state snapshot. A ClientReport item and a fully default item
// are also included, and the walk must get past them without harm.
TEST_CASE(envelope_header_and_snapshot) {
  v1::Envelope env;
  v1::EnvelopeHeader h;
  h.event_id = kEmail;
  // api_key is exempt and must stay intact even though it is text.
  h.api_key = "sk-abcdefghijklmnopqrstuvwxyz012345";
  h.resource = v1::ResourceInfo{kEmail, kEmail, kEmail};
  h.sdk = v1::SdkInfo{kEmail, kEmail, kEmail, kEmail, kEmail, {kEmail, "x"}, {kEmail}, kEmail, kEmail};
  env.header = h;
  v1::StateSnapshot snap;
  snap.trace_id = to_bytes("T");
  snap.attributes.push_back(v1_str("k", kEmail));
  snap.conversation_state = to_bytes(kEmail);
  snap.input_refs.push_back(v1::InputRef{kEmail, kEmail, kEmail});
  snap.tool_definitions =
      v1::ToolDefinitionSet{{v1::ToolDefinition{kEmail, kEmail, to_bytes(kEmail), kEmail, kEmail, kEmail}}, kEmail};
  v1::EnvelopeItem item;
  // Item header types are masked as well; this one becomes exactly "[EMAIL]".
  item.header = v1::EnvelopeItemHeader{"a@b.io", 0};
  item.payload = snap;
  env.items.push_back(item);
  v1::EnvelopeItem report;
  report.payload = v1::ClientReport{};
  env.items.push_back(report);
  env.items.push_back(v1::EnvelopeItem{});

  codec::mask_envelope(engine(), env);
  const auto& header = *env.header;
  CHECK(header.api_key == "sk-abcdefghijklmnopqrstuvwxyz012345");
  CHECK(header.event_id == kMasked && header.resource->service_name == kMasked && header.resource->release == kMasked &&
        header.resource->environment == kMasked);
  const auto& sdk = *header.sdk;
  // Repeated strings are masked element by element, and "x" holds nothing to mask.
  CHECK(sdk.name == kMasked && sdk.version == kMasked && sdk.python_version == kMasked && sdk.os == kMasked &&
        sdk.arch == kMasked && sdk.adapters[0] == kMasked && sdk.adapters[1] == "x" && sdk.interceptors[0] == kMasked &&
        sdk.otel_semconv_version == kMasked && sdk.shell == kMasked);
  CHECK(env.items[0].header->type == "[EMAIL]");
  const auto& s = std::get<v1::StateSnapshot>(env.items[0].payload);
  CHECK(text_of(s.attributes[0].value) == kMasked);
  CHECK(as_view(s.conversation_state) == kMasked);
  CHECK(s.input_refs[0].key == kMasked && s.input_refs[0].content_hash == kMasked &&
        s.input_refs[0].blob_ref == kMasked);
  const auto& tool = s.tool_definitions->tools[0];
  CHECK(tool.name == kMasked && tool.description == kMasked && as_view(tool.parameters_schema) == kMasked &&
        tool.version == kMasked && tool.type == kMasked && tool.hash == kMasked &&
        s.tool_definitions->set_hash == kMasked);
}

// A failure replaces only its own record. The failed span keeps its ids and times, gets
// kFilterError as its name and a fresh marker, and loses everything else. The other span, the
// snapshot and the header are handled on their own.
TEST_CASE(envelope_failure_replaces_only_that_record) {
  v1::Span bad = full_span();
  bad.workflow_name = kNotUtf8;  // late in the walk: earlier fields were already masked
  auto env = envelope_with(bad);
  v1::EnvelopeItem good;
  good.payload = full_span();
  env.items.push_back(good);
  v1::StateSnapshot snap;
  snap.trace_id = to_bytes("T");
  snap.span_id = to_bytes("S");
  snap.timestamp_ns = 9;
  snap.snapshot_type = 2;
  snap.turn_index = 4;
  snap.attributes.push_back(v1_str("k", "fine"));
  // A key that is not UTF-8 makes this snapshot fail. The snapshot then keeps only its ids,
  // timestamp, type and turn index, with kFilterError in conversation_state.
  snap.input_refs.push_back(v1::InputRef{kNotUtf8, "", ""});
  snap.tool_definitions = v1::ToolDefinitionSet{};
  v1::EnvelopeItem snap_item;
  snap_item.payload = snap;
  env.items.push_back(snap_item);
  env.header = v1::EnvelopeHeader{};
  // A failing header field is replaced by kFilterError in that field.
  env.header->event_id = kNotUtf8;

  codec::mask_envelope(engine(), env);
  CHECK(env.header->event_id == kFilterError);
  const v1::Span& s = first_span(env, 0);
  CHECK(as_view(s.trace_id) == "TRACE-ID-16bytes" && as_view(s.span_id) == "SPANID08" &&
        as_view(s.parent_span_id) == "PARENT08" && s.kind == 3 && s.start_time_unix_nano == 10 &&
        s.end_time_unix_nano == 20);
  CHECK(s.name == kFilterError);
  CHECK(s.capture_integrity && s.capture_integrity->redacted && !s.capture_integrity->truncated &&
        !s.capture_integrity->request_headers_captured && s.capture_integrity->limitation_codes.empty());
  // Optional parts of the failed span are dropped rather than half-masked, because fields masked
  // before the failure were discarded too.
  CHECK(!s.status && !s.transport && !s.call_site && !s.conversation && !s.correlation);
  CHECK(s.extra.empty() && s.events.empty() && s.links.empty() && s.capture_sources.empty());
  CHECK(s.input_data.empty() && s.output_data.empty() && s.error_type.empty() && s.server_address.empty() &&
        s.workflow_name.empty() && s.server_port == 0);
  // The next span is masked as usual.
  CHECK(first_span(env, 1).name == "chat" && first_span(env, 1).error_type == kMasked);
  const auto& snapshot = std::get<v1::StateSnapshot>(env.items[2].payload);
  CHECK(as_view(snapshot.trace_id) == "T" && as_view(snapshot.span_id) == "S" && snapshot.timestamp_ns == 9 &&
        snapshot.snapshot_type == 2 && snapshot.turn_index == 4);
  CHECK(as_view(snapshot.conversation_state) == kFilterError);
  CHECK(snapshot.attributes.empty() && snapshot.input_refs.empty() && !snapshot.tool_definitions);
}

// ---------------------------------------------------------------- OTLP

namespace {

// A base span with ids, times, flags and a dropped count but no text to mask. The failure test
// checks which of these survive replacement.
otlp::Span otlp_span() {
  otlp::Span s;
  s.trace_id = to_bytes("TRACE-ID-16bytes");
  s.span_id = to_bytes("SPANID08");
  s.parent_span_id = to_bytes("PARENT08");
  s.kind = 3;
  s.start_time_unix_nano = 10;
  s.end_time_unix_nano = 20;
  s.name = "chat";
  s.flags = 1;
  s.dropped_attributes_count = 2;
  return s;
}

// Places all the spans in one ResourceSpans holding one ScopeSpans.
otlp::ExportTraceServiceRequest request_with(std::vector<otlp::Span> spans) {
  otlp::ExportTraceServiceRequest r;
  otlp::ResourceSpans rs;
  otlp::ScopeSpans ss;
  ss.spans = std::move(spans);
  rs.scope_spans.push_back(std::move(ss));
  r.resource_spans.push_back(std::move(rs));
  return r;
}

// Counts only attributes keyed "velmor.redacted" whose value holds the bool true. The get_if guard
// skips other alternatives before std::get is called.
std::size_t redacted_markers(const otlp::Span& s) {
  std::size_t n = 0;
  for (const auto& a : s.attributes)
    if (a.key == "velmor.redacted" && a.value && std::get_if<bool>(&a.value->value) && std::get<bool>(a.value->value))
      ++n;
  return n;
}

}  // namespace

TEST_CASE(otlp_span_fields_and_marker) {
  otlp::Span s = otlp_span();
  // Only the address part of a string is replaced, so "k=" remains.
  s.trace_state = "k=jane@example.com";
  s.name = kEmail;
  // The key looks like an address but is left alone, and "plain" has nothing to mask.
  s.attributes.push_back(otlp_str("jane@example.com", "plain"));
  // Three levels down: kvlist -> kvlist -> kvlist -> email.
  otlp::AnyValue level3;
  level3.value = otlp::KeyValueList{{otlp_str("leaf", kEmail)}};
  otlp::AnyValue level2;
  level2.value = otlp::KeyValueList{{kv<otlp::KeyValue>("l3", level3)}};
  otlp::AnyValue level1;
  level1.value = otlp::KeyValueList{{kv<otlp::KeyValue>("l2", level2)}};
  s.attributes.push_back(kv<otlp::KeyValue>("l1", level1));
  otlp::AnyValue raw;
  raw.value = to_bytes(kEmail);
  // The walk reads these two bytes attributes as text. A valid one is masked; a non-UTF-8 one is
  // left as it is without failing the span.
  s.attributes.push_back(kv<otlp::KeyValue>("velmor.input_data", raw));
  otlp::AnyValue bad_raw;
  bad_raw.value = to_bytes(kNotUtf8);
  s.attributes.push_back(kv<otlp::KeyValue>("velmor.output_data", bad_raw));
  otlp::AnyValue number;
  number.value = 2.5;
  s.attributes.push_back(kv<otlp::KeyValue>("n", number));
  // A marker already present is not reused: a second one is appended at the end, giving two.
  s.attributes.push_back(kv<otlp::KeyValue>("velmor.redacted", [] {
    otlp::AnyValue v;
    v.value = true;
    return v;
  }()));
  s.events.push_back(otlp::SpanEvent{1, kEmail, {otlp_str("e", kEmail)}, 0});
  s.links.push_back(otlp::SpanLink{to_bytes("t"), to_bytes("s"), kEmail, {otlp_str("l", kEmail)}, 0, 0});
  s.status = otlp::Status{kEmail, 2};
  // A span with nothing to mask gets no marker.
  otlp::Span clean = otlp_span();
  auto request = request_with({s, clean});
  otlp::mask_request(engine(), request);
  const auto& out = request.resource_spans[0].scope_spans[0].spans[0];
  CHECK(out.trace_state == "k=[EMAIL]" && out.name == kMasked);
  CHECK(out.attributes[0].key == "jane@example.com" && text_of(out.attributes[0].value) == "plain");
  const auto& l2 = std::get<otlp::KeyValueList>(out.attributes[1].value->value).values[0];
  const auto& l3 = std::get<otlp::KeyValueList>(l2.value->value).values[0];
  const auto& leaf = std::get<otlp::KeyValueList>(l3.value->value).values[0];
  CHECK(text_of(leaf.value) == kMasked);
  CHECK(as_view(std::get<Bytes>(out.attributes[2].value->value)) == kMasked);
  CHECK(as_view(std::get<Bytes>(out.attributes[3].value->value)) == kNotUtf8);
  CHECK(std::get<double>(out.attributes[4].value->value) == 2.5);
  CHECK(out.events[0].name == kMasked && text_of(out.events[0].attributes[0].value) == kMasked);
  CHECK(out.links[0].trace_state == kMasked && text_of(out.links[0].attributes[0].value) == kMasked);
  CHECK(out.status->message == kMasked);
  // Appended even though one was there already.
  CHECK(redacted_markers(out) == 2 && out.attributes.back().key == "velmor.redacted");
  CHECK(redacted_markers(request.resource_spans[0].scope_spans[0].spans[1]) == 0);
}

// Resource and scope texts, schema URLs included, are masked. However, changes there never add a
// marker to the spans beneath them.
TEST_CASE(otlp_resource_and_scope_do_not_mark_spans) {
  auto request = request_with({otlp_span()});
  auto& rs = request.resource_spans[0];
  rs.resource = otlp::Resource{{otlp_str("service.name", "svc jane@example.com")}, 0};
  rs.schema_url = "https://x/?to=jane@example.com";
  auto& ss = rs.scope_spans[0];
  ss.scope = otlp::InstrumentationScope{kEmail, kEmail, {otlp_str("k", kEmail)}, 0};
  ss.schema_url = kEmail;
  otlp::mask_request(engine(), request);
  CHECK(text_of(rs.resource->attributes[0].value) == "svc [EMAIL]");
  CHECK(rs.schema_url == "https://x/?to=[EMAIL]");
  CHECK(ss.scope->name == kMasked && ss.scope->version == kMasked && text_of(ss.scope->attributes[0].value) == kMasked);
  CHECK(ss.schema_url == kMasked);
  CHECK(redacted_markers(ss.spans[0]) == 0);
}

// A failing span is replaced: ids and times are kept, the name becomes kFilterError and the single
// attribute left is the marker. Flags and every dropped count are reset to zero.
TEST_CASE(otlp_failure_replaces_the_span) {
  otlp::Span bad = otlp_span();
  bad.trace_state = "a=b";
  bad.attributes.push_back(otlp_str("k", kEmail));
  bad.events.push_back(otlp::SpanEvent{1, "e", {}, 3});
  bad.links.push_back(otlp::SpanLink{to_bytes("t"), to_bytes("s"), "", {}, 0, 0});
  bad.status = otlp::Status{kNotUtf8, 2};
  bad.dropped_events_count = 4;
  otlp::Span good = otlp_span();
  good.name = kEmail;
  auto request = request_with({bad, good});
  // A failing resource attribute has its value replaced by kFilterError; the spans under that
  // resource are processed normally.
  request.resource_spans[0].resource = otlp::Resource{{otlp_str("k", kNotUtf8)}, 0};
  otlp::mask_request(engine(), request);
  CHECK(text_of(request.resource_spans[0].resource->attributes[0].value) == kFilterError);
  const auto& s = request.resource_spans[0].scope_spans[0].spans[0];
  CHECK(as_view(s.trace_id) == "TRACE-ID-16bytes" && as_view(s.span_id) == "SPANID08" &&
        as_view(s.parent_span_id) == "PARENT08" && s.kind == 3 && s.start_time_unix_nano == 10 &&
        s.end_time_unix_nano == 20);
  CHECK(s.name == kFilterError && s.trace_state.empty() && s.events.empty() && s.links.empty() && !s.status);
  CHECK(s.attributes.size() == 1 && redacted_markers(s) == 1);
  CHECK(s.flags == 0 && s.dropped_attributes_count == 0 && s.dropped_events_count == 0 && s.dropped_links_count == 0);
  const auto& next = request.resource_spans[0].scope_spans[0].spans[1];
  // The span after the failed one is masked and marked exactly once.
  CHECK(next.name == kMasked && redacted_markers(next) == 1);
}

// ---------------------------------------------------------------- schema coverage
//
// Every text and bytes field of each schema, found through its wire
// description, is filled with an address; after the walk each must be
// masked, unless it is on the schema's list of exempt fields, which must then
// be left alone. A field added to a schema is thus either masked by the walk
// or exempted here on purpose.

namespace {

// Only the address of this variable is used: it gives each type T a distinct identity in the open
// list. Its value never matters.
template <class T>
constexpr char kTypeTag = 0;

using codec::detail::is_optional;

// Detects std::variant, which is how oneof members are stored here.
template <class T>
inline constexpr bool is_variant = false;
template <class... T>
inline constexpr bool is_variant<std::variant<T...>> = true;

// Detects vectors of pairs, which is how map fields are stored.
template <class T>
inline constexpr bool is_pair_vector = false;
template <class K, class V>
inline constexpr bool is_pair_vector<std::vector<std::pair<K, V>>> = true;

// The two member types that can carry captured content and are expected to be masked.
template <class T>
concept Text = std::same_as<T, std::string> || std::same_as<T, Bytes>;

// Gives the member pointer for each of the three descriptor kinds. Code can then reach a member
// whatever its wire form.
template <class D>
struct Descriptor;
template <std::uint32_t N, auto M, codec::IntForm F>
struct Descriptor<codec::Field<N, M, F>> {
  static constexpr auto member = M;
};
template <auto M, std::uint32_t... Ns>
struct Descriptor<codec::Oneof<M, Ns...>> {
  static constexpr auto member = M;
};
template <std::uint32_t N, auto M>
struct Descriptor<codec::MapField<N, M>> {
  static constexpr auto member = M;
};

// The declared type of the member a descriptor names, with references and const removed.
template <class Owner, class D>
using member_type = std::remove_cvref_t<decltype(std::declval<Owner&>().*Descriptor<D>::member)>;

// Returns kEmail as a string or as its bytes, to match the field's type.
template <Text T>
T filled() {
  if constexpr (std::same_as<T, std::string>) {
    return kEmail;
  } else {
    return to_bytes(kEmail);
  }
}

// Instances of T that together set every text and bytes field reachable from
// T once. A message type already being filled further up is left empty, which
// ends the recursion of AnyValue through arrays and key-value lists.
template <codec::Message T>
std::vector<T> samples(std::vector<const void*>& open);

// Values for one member: one per alternative that holds text, for a oneof.
template <class M>
std::vector<M> member_samples(std::vector<const void*>& open) {
  // An empty result means the member keeps its default, and samples then skips it.
  std::vector<M> out;
  if constexpr (Text<M>) {
    out.push_back(filled<M>());
  } else if constexpr (is_optional<M>) {
    using V = typename M::value_type;
    // An optional message whose type is already being filled further up yields nothing. Otherwise
    // each sample of it becomes one engaged optional.
    if (std::ranges::find(open, &kTypeTag<V>) == open.end())
      for (V& v : samples<V>(open)) out.emplace_back(std::move(v));
  } else if constexpr (is_pair_vector<M>) {
    using Pair = typename M::value_type;
    // One pair, with whichever side is text filled. A map therefore gets one entry that exercises
    // both key and value.
    Pair pair{};
    if constexpr (Text<typename Pair::first_type>) pair.first = filled<typename Pair::first_type>();
    if constexpr (Text<typename Pair::second_type>) pair.second = filled<typename Pair::second_type>();
    out.push_back(M{pair});
  } else if constexpr (is_variant<M>) {
    // Each alternative that is text or a message adds its own values. A oneof with a string and a
    // bytes alternative therefore yields two values, while alternatives of other types add none.
    [&]<class... A>(std::type_identity<std::variant<A...>>) {
      (
          [&] {
            if constexpr (Text<A> || codec::Message<A>) {
              if constexpr (codec::Message<A>) {
                if (std::ranges::find(open, &kTypeTag<A>) != open.end()) return;
                for (A& a : samples<A>(open)) out.emplace_back(std::move(a));
              } else {
                out.emplace_back(filled<A>());
              }
            }
          }(),
          ...);
    }(std::type_identity<M>{});
  } else if constexpr (requires { typename M::value_type; } && !std::same_as<M, Bytes>) {
    using V = typename M::value_type;
    if constexpr (Text<V>) {
      out.push_back(M{filled<V>()});
    } else if constexpr (codec::Message<V>) {
      // All samples of the element type go into one repeated value as separate elements. Several
      // oneof alternatives deeper down thus stay inside a single instance of this message.
      if (std::ranges::find(open, &kTypeTag<V>) == open.end()) out.push_back(samples<V>(open));
    }
  }
  return out;
}

template <codec::Message T>
std::vector<T> samples(std::vector<const void*>& open) {
  // Marks T as open so that a member reaching T again, for example AnyValue inside an array, gets
  // no values and the recursion stops.
  open.push_back(&kTypeTag<T>);
  std::vector<T> out(1);
  std::apply(
      [&](const auto&... descriptor) {
        (
            [&]<class D>(const D&) {
              constexpr auto member = Descriptor<D>::member;
              auto values = member_samples<member_type<T, D>>(open);
              if (values.empty()) return;
              while (out.size() < values.size()) out.push_back(out.front());
              // Each instance takes the value with its own index, or the last one if there are
              // fewer values. If a oneof gives 2 values and a later string gives 1, both instances
              // get that string.
              for (std::size_t i = 0; i < out.size(); ++i) out[i].*member = values[std::min(i, values.size() - 1)];
            }(descriptor),
            ...);
      },
      codec::MessageSpec<T>::fields);
  // Taken off the open list so that sibling members can fill T again.
  open.pop_back();
  return out;
}

template <codec::Message T>
T filled_message() {
  std::vector<const void*> open;
  auto all = samples<T>(open);
  // The top-level type must come out as one instance; oneofs below it are expected to sit under
  // repeated fields.
  CHECK(all.size() == 1);
  return all.front();
}

// "Message.field" -> whether each filled value found there was masked.
using Outcomes = std::map<std::string, std::set<bool>>;

template <Text T>
void record(const T& value, const std::string& name, Outcomes& outcomes) {
  // Empty values are members samples left at their default, so they say nothing about masking.
  if (value.empty()) return;
  if constexpr (std::same_as<T, std::string>) {
    outcomes[name].insert(value == kMasked);
  } else {
    outcomes[name].insert(as_view(value) == kMasked);
  }
}

template <codec::Message T>
void collect(const T& message, Outcomes& outcomes);

template <class M>
void collect_member(const M& value, const std::string& name, Outcomes& outcomes) {
  if constexpr (Text<M>) {
    record(value, name, outcomes);
  } else if constexpr (is_optional<M>) {
    if (value) collect(*value, outcomes);
  } else if constexpr (is_pair_vector<M>) {
    for (const auto& [k, v] : value) {
      // Map keys and values are both recorded under the map field's name.
      if constexpr (Text<std::remove_cvref_t<decltype(k)>>) record(k, name, outcomes);
      if constexpr (Text<std::remove_cvref_t<decltype(v)>>) record(v, name, outcomes);
    }
  } else if constexpr (is_variant<M>) {
    // Only the alternative actually held is checked; the other alternatives were covered by other
    // instances.
    std::visit(
        [&](const auto& held) {
          using A = std::remove_cvref_t<decltype(held)>;
          if constexpr (Text<A>) {
            record(held, name, outcomes);
          } else if constexpr (codec::Message<A>) {
            collect(held, outcomes);
          }
        },
        value);
  } else if constexpr (requires { typename M::value_type; } && !std::same_as<M, Bytes>) {
    using V = typename M::value_type;
    for (const V& element : value) {
      if constexpr (Text<V>) {
        record(element, name, outcomes);
      } else if constexpr (codec::Message<V>) {
        collect(element, outcomes);
      }
    }
  }
}

// Names combine the message type and the field, such as "Span.name". A type used in several places
// therefore merges its outcomes under one name.
template <codec::Message T>
void collect(const T& message, Outcomes& outcomes) {
  std::apply(
      [&](const auto&... descriptor) {
        (collect_member(message.*Descriptor<std::remove_cvref_t<decltype(descriptor)>>::member,
                        std::string(codec::MessageSpec<T>::name) + "." + std::string(descriptor.name), outcomes),
         ...);
      },
      codec::MessageSpec<T>::fields);
}

// Every filled field is masked everywhere, or is exempt and masked nowhere;
// every exempt field exists.
void check_coverage(const Outcomes& outcomes, const std::set<std::string>& exempt) {
  for (const auto& [name, masked] : outcomes) {
    const bool is_exempt = exempt.contains(name);
    // An exempt field must never be masked; any other field must never be left unmasked.
    const bool ok = is_exempt ? !masked.contains(true) : !masked.contains(false);
    // The name is printed because CHECK by itself does not say which field failed.
    if (!ok) std::fprintf(stderr, "%s: %s\n", name.c_str(), is_exempt ? "exempt but masked" : "not masked");
    CHECK(ok);
  }
  // Every exempt name must appear among the outcomes, so a mistyped or removed field cannot hide
  // in the list.
  for (const std::string& name : exempt) {
    if (!outcomes.contains(name)) std::fprintf(stderr, "%s: exempt but not in the schema\n", name.c_str());
    CHECK(outcomes.contains(name));
  }
}

}  // namespace

TEST_CASE(every_envelope_text_is_masked_or_exempt) {
  // Identifiers, keys, the kit's own credential for the receiver, and the
  // client report's category names carry no captured content.
  const std::set<std::string> exempt = {
      "EnvelopeHeader.api_key",
      "KeyValue.key",
      "Span.trace_id",
      "Span.span_id",
      "Span.parent_span_id",
      "SpanLink.trace_id",
      "SpanLink.span_id",
      "StateSnapshot.trace_id",
      "StateSnapshot.span_id",
      "CorrelationInfo.active_span_id_at_capture",
      "ClientReport.discarded_events",
  };
  // The schema-filled envelope is masked and then every text and bytes field is gathered with its
  // outcome.
  auto envelope = filled_message<v1::Envelope>();
  codec::mask_envelope(engine(), envelope);
  Outcomes outcomes;
  collect(envelope, outcomes);
  // Known fields must be present, so a walk that recorded nothing cannot pass vacuously.
  CHECK(outcomes.contains("Span.name") && outcomes.contains("AnyValue.value") &&
        outcomes.contains("ToolDefinition.hash"));
  check_coverage(outcomes, exempt);
}

// OTLP names its link type Link, and here only keys and ids are exempt.
TEST_CASE(every_otlp_text_is_masked_or_exempt) {
  const std::set<std::string> exempt = {
      "KeyValue.key", "Span.trace_id", "Span.span_id", "Span.parent_span_id", "Link.trace_id", "Link.span_id",
  };
  auto request = filled_message<otlp::ExportTraceServiceRequest>();
  otlp::mask_request(engine(), request);
  Outcomes outcomes;
  collect(request, outcomes);
  CHECK(outcomes.contains("Span.name") && outcomes.contains("AnyValue.value"));
  check_coverage(outcomes, exempt);
}
