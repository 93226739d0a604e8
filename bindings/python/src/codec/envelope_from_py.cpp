// Parts of the graph and their kinds: text, optional text, integers, single
// float, flag, bytes (any sequence of 0..255 but str), text list, identifier
// (an object with a bytes-like `value`), enumeration member (an object with a
// str `value`), member-or-text, pairs, iterables and nested objects. Every
// attribute is read in a fixed order and the first exception ends the
// conversion unchanged.
#include "codec/envelope_from_py.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/interned.hpp"
#include "support/py_ref.hpp"
#include "support/snapshot.hpp"
#include "velmor/codec/vocab.hpp"

namespace velmor::py {

namespace {

using names::Name;
using v1::AnyValue;
using v1::KeyValue;

const char* type_name(PyObject* obj) noexcept { return Py_TYPE(obj)->tp_name; }

bool wrong_kind(Name attr, const char* expected, PyObject* got) {
  PyErr_Format(PyExc_TypeError, "attribute '%s': expected %s, got '%s'", names::text(attr), expected, type_name(got));
  return false;
}

// Reads obj.attr as a new reference; null with the lookup's exception set.
PyRef attr(PyObject* obj, Name name) { return PyRef(PyObject_GetAttr(obj, names::get(name))); }

// ---------------------------------------------------------------- value kinds

bool as_text(PyObject* v, Name a, std::string& out) {
  if (!PyUnicode_Check(v)) return wrong_kind(a, "str", v);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(v, &size);
  if (!data) return false;
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

bool as_opt_text(PyObject* v, Name a, std::string& out) {
  if (v == Py_None) {
    out.clear();
    return true;
  }
  return as_text(v, a, out);
}

bool as_u64(PyObject* v, std::uint64_t& out) {
  PyRef index(PyNumber_Index(v));
  if (!index) return false;
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool as_i64(PyObject* v, std::int64_t& out) {
  PyRef index(PyNumber_Index(v));
  if (!index) return false;
  const long long value = PyLong_AsLongLong(index.get());
  if (value == -1 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool as_i32(PyObject* v, Name a, std::int32_t& out) {
  std::int64_t wide = 0;
  if (!as_i64(v, wide)) return false;
  if (wide < std::numeric_limits<std::int32_t>::min() || wide > std::numeric_limits<std::int32_t>::max()) {
    PyErr_Format(PyExc_OverflowError, "attribute '%s': value out of range for a signed 32-bit integer",
                 names::text(a));
    return false;
  }
  out = static_cast<std::int32_t>(wide);
  return true;
}

bool as_opt_i32(PyObject* v, Name a, std::int32_t& out) {
  if (v == Py_None) {
    out = 0;
    return true;
  }
  return as_i32(v, a, out);
}

bool as_double(PyObject* v, double& out) {
  const double value = PyFloat_AsDouble(v);
  if (value == -1.0 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

// Rounds to the nearest single-precision value; beyond its range to the
// largest finite value or to infinity, as round-to-nearest does.
float narrow(double value) noexcept {
  constexpr auto kMax = static_cast<double>(std::numeric_limits<float>::max());
  constexpr double kOverflow = 0x1.ffffffp127;  // halfway between FLT_MAX and 2^128
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  if (std::fabs(value) > kMax) {
    const float limit =
        std::fabs(value) < kOverflow ? std::numeric_limits<float>::max() : std::numeric_limits<float>::infinity();
    return value < 0 ? -limit : limit;
  }
  return static_cast<float>(value);
}

bool as_f32(PyObject* v, float& out) {
  double value = 0;
  if (!as_double(v, value)) return false;
  out = narrow(value);
  return true;
}

bool as_flag(PyObject* v, Name a, bool& out) {
  if (!PyBool_Check(v)) return wrong_kind(a, "bool", v);
  out = v == Py_True;
  return true;
}

// A sequence that is not a str (a str is refused where a list is meant).
bool check_sequence(PyObject* v, Name a, const char* expected) {
  if (PyUnicode_Check(v)) {
    PyErr_Format(PyExc_TypeError, "attribute '%s': a str is not accepted as %s", names::text(a), expected);
    return false;
  }
  if (!PySequence_Check(v)) return wrong_kind(a, expected, v);
  return true;
}

bool as_bytes(PyObject* v, Name a, Bytes& out) {
  if (PyBytes_Check(v)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(v));
    out.assign(data, data + PyBytes_GET_SIZE(v));
    return true;
  }
  if (PyByteArray_Check(v)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(v));
    out.assign(data, data + PyByteArray_GET_SIZE(v));
    return true;
  }
  if (!check_sequence(v, a, "bytes or a sequence of integers 0..255")) return false;
  // An item's __index__ may change the sequence: read a snapshot of it.
  PyRef items = sequence_snapshot(v);
  if (!items) return false;
  const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  out.clear();
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::int64_t value = 0;
    if (!as_i64(PyTuple_GET_ITEM(items.get(), i), value)) return false;
    if (value < 0 || value > 255) {
      PyErr_Format(PyExc_OverflowError, "attribute '%s': byte value %lld out of range 0..255", names::text(a),
                   static_cast<long long>(value));
      return false;
    }
    out.push_back(static_cast<std::uint8_t>(value));
  }
  return true;
}

bool as_text_list(PyObject* v, Name a, std::vector<std::string>& out) {
  if (!check_sequence(v, a, "a sequence of str")) return false;
  PyRef items = sequence_snapshot(v);
  if (!items) return false;
  const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  out.clear();
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!as_text(PyTuple_GET_ITEM(items.get(), i), a, out.emplace_back())) return false;
  }
  return true;
}

// Identifier: an object whose `value` is bytes-like.
bool as_identifier(PyObject* v, Name a, Bytes& out) {
  PyRef value = attr(v, Name::value);
  return value && as_bytes(value.get(), a, out);
}

bool as_opt_identifier(PyObject* v, Name a, Bytes& out) {
  if (v == Py_None) {
    out.clear();
    return true;
  }
  return as_identifier(v, a, out);
}

// Enumeration member: an object whose `value` is a str.
bool as_member(PyObject* v, Name a, std::string& out) {
  PyRef value = attr(v, Name::value);
  return value && as_text(value.get(), a, out);
}

// Member or text: the `value` of an object that has one, else the object as a str.
bool as_member_or_text(PyObject* v, Name a, std::string& out) {
  if (PyUnicode_CheckExact(v)) return as_text(v, a, out);
  PyRef value(PyObject_GetAttr(v, names::get(Name::value)));
  if (value) return as_text(value.get(), a, out);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
  PyErr_Clear();
  return as_text(v, a, out);
}

// A pair's value: bool (exactly), then a 64-bit integer, then a double, then a str.
bool as_pair_value(PyObject* v, const std::string& key, AnyValue& out) {
  if (Py_IS_TYPE(v, &PyBool_Type)) {
    out.value = v == Py_True;
    return true;
  }
  if (PyLong_CheckExact(v)) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (!overflow) {
      if (value == -1 && PyErr_Occurred()) return false;
      out.value = static_cast<std::int64_t>(value);
      return true;
    }
  } else if (PyFloat_CheckExact(v)) {
    out.value = PyFloat_AS_DOUBLE(v);
    return true;
  } else if (PyUnicode_CheckExact(v)) {
    std::string text;
    if (!as_text(v, Name::value, text)) return false;
    out.value = std::move(text);
    return true;
  } else {
    std::int64_t integer = 0;
    if (as_i64(v, integer)) {
      out.value = integer;
      return true;
    }
    PyErr_Clear();
  }
  double number = 0;
  if (as_double(v, number)) {
    out.value = number;
    return true;
  }
  PyErr_Clear();
  if (PyUnicode_Check(v)) {
    std::string text;
    if (!as_text(v, Name::value, text)) return false;
    out.value = std::move(text);
    return true;
  }
  PyErr_Format(PyExc_TypeError, "pair '%s': value must be bool, int, float or str, got '%s'", key.c_str(),
               type_name(v));
  return false;
}

PyObject* index_item(PyObject* item, Py_ssize_t i) {
  if ((PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) > i)) return Py_NewRef(PyTuple_GET_ITEM(item, i));
  if ((PyList_CheckExact(item) && PyList_GET_SIZE(item) > i)) return Py_NewRef(PyList_GET_ITEM(item, i));
  PyRef index(PyLong_FromSsize_t(i));
  return index ? PyObject_GetItem(item, index.get()) : nullptr;
}

// Calls `each(item)` for every item of an iterable, in order.
template <class F>
bool for_each(PyObject* iterable, F&& each) {
  PyRef it(PyObject_GetIter(iterable));
  if (!it) return false;
  while (PyRef item{PyIter_Next(it.get())}) {
    if (!each(item.get())) return false;
  }
  return !PyErr_Occurred();
}

// kv_list: pairs (iterable of (str, value)) appended to `out`.
bool kv_list(PyObject* pairs, Name a, std::vector<KeyValue>& out) {
  return for_each(pairs, [&](PyObject* pair) {
    PyRef key(index_item(pair, 0));
    if (!key) return false;
    KeyValue& kv = out.emplace_back();
    if (!as_text(key.get(), a, kv.key)) return false;
    PyRef value(index_item(pair, 1));
    return value && as_pair_value(value.get(), kv.key, kv.value.emplace());
  });
}

KeyValue& kv(std::vector<KeyValue>& out, std::string_view key) {
  KeyValue& entry = out.emplace_back();
  entry.key = key;
  return entry;
}

// ---------------------------------------------------------------- attribute readers

// Each reads obj.<a> and converts it; false with the exception set.
template <class Convert>
bool read(PyObject* obj, Name a, Convert&& convert) {
  PyRef value = attr(obj, a);
  return value && convert(value.get());
}

bool read_text(PyObject* obj, Name a, std::string& out) {
  return read(obj, a, [&](PyObject* v) { return as_text(v, a, out); });
}
bool read_opt_text(PyObject* obj, Name a, std::string& out) {
  return read(obj, a, [&](PyObject* v) { return as_opt_text(v, a, out); });
}
bool read_u64(PyObject* obj, Name a, std::uint64_t& out) {
  return read(obj, a, [&](PyObject* v) { return as_u64(v, out); });
}
bool read_i32(PyObject* obj, Name a, std::int32_t& out) {
  return read(obj, a, [&](PyObject* v) { return as_i32(v, a, out); });
}
bool read_opt_i32(PyObject* obj, Name a, std::int32_t& out) {
  return read(obj, a, [&](PyObject* v) { return as_opt_i32(v, a, out); });
}
bool read_f32(PyObject* obj, Name a, float& out) {
  return read(obj, a, [&](PyObject* v) { return as_f32(v, out); });
}
bool read_flag(PyObject* obj, Name a, bool& out) {
  return read(obj, a, [&](PyObject* v) { return as_flag(v, a, out); });
}
bool read_bytes(PyObject* obj, Name a, Bytes& out) {
  return read(obj, a, [&](PyObject* v) { return as_bytes(v, a, out); });
}
bool read_text_list(PyObject* obj, Name a, std::vector<std::string>& out) {
  return read(obj, a, [&](PyObject* v) { return as_text_list(v, a, out); });
}
bool read_identifier(PyObject* obj, Name a, Bytes& out) {
  return read(obj, a, [&](PyObject* v) { return as_identifier(v, a, out); });
}
bool read_opt_identifier(PyObject* obj, Name a, Bytes& out) {
  return read(obj, a, [&](PyObject* v) { return as_opt_identifier(v, a, out); });
}

// An enumeration value: the member's (or text's) string through `to_proto`, 0 when it names nothing.
template <bool MemberOnly>
bool read_enum(PyObject* obj, Name a, const codec::EnumInfo& info, std::int32_t& out) {
  return read(obj, a, [&](PyObject* v) {
    std::string text;
    if (!(MemberOnly ? as_member(v, a, text) : as_member_or_text(v, a, text))) return false;
    out = codec::to_proto(info, text).value_or(0);
    return true;
  });
}

bool read_pairs(PyObject* obj, Name a, std::vector<KeyValue>& out) {
  return read(obj, a, [&](PyObject* v) { return kv_list(v, a, out); });
}

template <class F>
bool read_iterable(PyObject* obj, Name a, F&& each) {
  return read(obj, a, [&](PyObject* v) { return for_each(v, each); });
}

// An optional object: `each` runs only when the value is not None.
template <class F>
bool read_opt_object(PyObject* obj, Name a, F&& present) {
  return read(obj, a, [&](PyObject* v) { return v == Py_None || present(v); });
}

// ---------------------------------------------------------------- flattened facts

enum class Flat : std::uint8_t { MemberOrText, Member, Text, Integer, Number, Flag, TextList };

struct FlatEntry {
  Name attr;
  Flat kind;
  const char* key;
  bool required = false;  // None is refused by the text conversion
};

constexpr FlatEntry kGenAi[] = {
    {Name::operation, Flat::MemberOrText, "gen_ai.operation.name", true},
    {Name::provider, Flat::MemberOrText, "gen_ai.provider.name"},
    {Name::request_model, Flat::Text, "gen_ai.request.model"},
    {Name::response_model, Flat::Text, "gen_ai.response.model"},
    {Name::response_id, Flat::Text, "gen_ai.response.id"},
    {Name::prompt_name, Flat::Text, "gen_ai.prompt.name"},
    {Name::input_tokens, Flat::Integer, "gen_ai.usage.input_tokens"},
    {Name::output_tokens, Flat::Integer, "gen_ai.usage.output_tokens"},
    {Name::cache_read_input_tokens, Flat::Integer, "gen_ai.usage.cache_read.input_tokens"},
    {Name::cache_creation_input_tokens, Flat::Integer, "gen_ai.usage.cache_creation.input_tokens"},
    {Name::reasoning_output_tokens, Flat::Integer, "gen_ai.usage.reasoning.output_tokens"},
    {Name::max_tokens, Flat::Integer, "gen_ai.request.max_tokens"},
    {Name::seed, Flat::Integer, "gen_ai.request.seed"},
    {Name::choice_count, Flat::Integer, "gen_ai.request.choice.count"},
    {Name::temperature, Flat::Number, "gen_ai.request.temperature"},
    {Name::top_p, Flat::Number, "gen_ai.request.top_p"},
    {Name::top_k, Flat::Number, "gen_ai.request.top_k"},
    {Name::frequency_penalty, Flat::Number, "gen_ai.request.frequency_penalty"},
    {Name::presence_penalty, Flat::Number, "gen_ai.request.presence_penalty"},
    {Name::time_to_first_chunk_s, Flat::Number, "gen_ai.response.time_to_first_chunk"},
    {Name::stream, Flat::Flag, "gen_ai.request.stream"},
    {Name::stop_sequences, Flat::TextList, "gen_ai.request.stop_sequences"},
    {Name::finish_reasons, Flat::TextList, "gen_ai.response.finish_reasons"},
    {Name::encoding_formats, Flat::TextList, "gen_ai.request.encoding_formats"},
    {Name::output_type, Flat::MemberOrText, "gen_ai.output.type"},
};

constexpr FlatEntry kAgent[] = {
    {Name::name, Flat::Text, "gen_ai.agent.name", true},
    {Name::id, Flat::Text, "gen_ai.agent.id"},
    {Name::description, Flat::Text, "gen_ai.agent.description"},
    {Name::version, Flat::Text, "velmor.agent.version"},
    {Name::parent_agent, Flat::Text, "velmor.agent.parent"},
    {Name::agent_type, Flat::Member, "velmor.agent.type"},
};

constexpr FlatEntry kTool[] = {
    {Name::name, Flat::Text, "gen_ai.tool.name", true},
    {Name::call_id, Flat::Text, "gen_ai.tool.call.id"},
    {Name::description, Flat::Text, "gen_ai.tool.description"},
    {Name::type, Flat::MemberOrText, "gen_ai.tool.type"},
    {Name::execution_type, Flat::Member, "velmor.tool.execution_type"},
};

bool flatten_one(PyObject* v, const FlatEntry& e, std::vector<KeyValue>& extra) {
  if (v == Py_None && !e.required) return true;
  switch (e.kind) {
    case Flat::MemberOrText:
    case Flat::Member:
    case Flat::Text: {
      std::string text;
      const bool ok = e.kind == Flat::Text     ? as_text(v, e.attr, text)
                      : e.kind == Flat::Member ? as_member(v, e.attr, text)
                                               : as_member_or_text(v, e.attr, text);
      if (!ok) return false;
      kv(extra, e.key).value.emplace().value = std::move(text);
      return true;
    }
    case Flat::Integer: {
      std::int64_t value = 0;
      if (!as_i64(v, value)) return false;
      kv(extra, e.key).value.emplace().value = value;
      return true;
    }
    case Flat::Number: {
      double value = 0;
      if (!as_double(v, value)) return false;
      kv(extra, e.key).value.emplace().value = value;
      return true;
    }
    case Flat::Flag: {
      bool value = false;
      if (!as_flag(v, e.attr, value)) return false;
      kv(extra, e.key).value.emplace().value = value;
      return true;
    }
    case Flat::TextList: {
      std::vector<std::string> texts;
      if (!as_text_list(v, e.attr, texts)) return false;
      v1::ArrayValue array;
      array.values.reserve(texts.size());
      for (std::string& t : texts) array.values.push_back(AnyValue{std::move(t)});
      kv(extra, e.key).value.emplace().value = std::move(array);
      return true;
    }
  }
  return true;
}

template <std::size_t N>
bool flatten(PyObject* obj, const FlatEntry (&table)[N], std::vector<KeyValue>& extra) {
  for (const FlatEntry& e : table) {
    if (!read(obj, e.attr, [&](PyObject* v) { return flatten_one(v, e, extra); })) return false;
  }
  return true;
}

// ---------------------------------------------------------------- span parts

bool transport_to_proto(PyObject* t, v1::TransportAttributes& out) {
  using codec::kDirection, codec::kModality, codec::kProtocol;
  PyRef timing = attr(t, Name::timing);
  if (!timing) return false;
  if (!read_text(t, Name::connection_id, out.connection_id) ||
      !read_enum<true>(t, Name::protocol, kProtocol, out.protocol) ||
      !read_enum<true>(t, Name::direction, kDirection, out.direction)) {
    return false;
  }
  v1::TransportTiming& tm = out.timing.emplace();
  if (!read_f32(timing.get(), Name::tcp_connect_ms, tm.tcp_connect_ms) ||
      !read_f32(timing.get(), Name::tls_handshake_ms, tm.tls_handshake_ms) ||
      !read_f32(timing.get(), Name::ttfb_ms, tm.ttfb_ms) ||
      !read_f32(timing.get(), Name::transfer_ms, tm.transfer_ms) ||
      !read_f32(timing.get(), Name::ttft_ms, tm.ttft_ms) ||
      !read_i32(t, Name::request_size, out.request_size) || !read_i32(t, Name::response_size, out.response_size) ||
      !read_enum<true>(t, Name::request_modality, kModality, out.request_modality) ||
      !read_enum<true>(t, Name::response_modality, kModality, out.response_modality) ||
      !read_flag(t, Name::is_streaming, out.is_streaming) || !read_i32(t, Name::chunk_index, out.chunk_index) ||
      !read_flag(t, Name::is_final_chunk, out.is_final_chunk) ||
      !read_flag(t, Name::connection_reused, out.connection_reused)) {
    return false;
  }
  return read_opt_object(t, Name::http,
                         [&](PyObject* h) {
                           auto& m = out.http.emplace();
                           return read_text(h, Name::method, m.method) && read_text(h, Name::url, m.url) &&
                                  read_i32(h, Name::status_code, m.status_code);
                         }) &&
         read_opt_object(t, Name::grpc,
                         [&](PyObject* g) {
                           auto& m = out.grpc.emplace();
                           return read_text(g, Name::service, m.service) && read_text(g, Name::method, m.method) &&
                                  read_opt_i32(g, Name::stream_id, m.stream_id) &&
                                  read_opt_i32(g, Name::status_code, m.status_code) &&
                                  read_opt_text(g, Name::encoding, m.encoding);
                         }) &&
         read_opt_object(t, Name::websocket,
                         [&](PyObject* w) {
                           auto& m = out.websocket.emplace();
                           return read_i32(w, Name::opcode, m.opcode) && read_text(w, Name::direction, m.direction);
                         }) &&
         read_opt_object(t, Name::mcp,
                         [&](PyObject* c) {
                           auto& m = out.mcp.emplace();
                           return read_text(c, Name::rpc_method, m.rpc_method) &&
                                  read_opt_text(c, Name::rpc_id, m.rpc_id);
                         }) &&
         read_opt_object(t, Name::sse,
                         [&](PyObject* s) { return read_opt_text(s, Name::event_type, out.sse.emplace().event_type); }) &&
         read_opt_object(t, Name::a2a,
                         [&](PyObject* x) {
                           auto& m = out.a2a.emplace();
                           return read_text(x, Name::task_id, m.task_id) && read_text(x, Name::transport, m.transport);
                         }) &&
         read_opt_text(t, Name::request_blob_ref, out.request_blob_ref) &&
         read_opt_text(t, Name::response_blob_ref, out.response_blob_ref);
}

// Limitation strings without a number of their own go to `unmapped`.
bool integrity_to_proto(PyObject* c, v1::CaptureIntegrity& out, std::vector<std::string>& unmapped) {
  const bool limitations = read_iterable(c, Name::limitations, [&](PyObject* item) {
    std::string text;
    if (!as_member_or_text(item, Name::limitations, text)) return false;
    if (const auto number = codec::limitation_to_proto(text)) {
      out.limitation_codes.push_back(*number);
    } else {
      out.limitation_codes.push_back(v1::LIMITATION_VOCABULARY_UNMAPPED);
      unmapped.push_back(std::move(text));
    }
    return true;
  });
  return limitations && read_flag(c, Name::request_headers_captured, out.request_headers_captured) &&
         read_flag(c, Name::request_body_captured, out.request_body_captured) &&
         read_flag(c, Name::response_headers_captured, out.response_headers_captured) &&
         read_flag(c, Name::response_body_captured, out.response_body_captured) &&
         read_flag(c, Name::redacted, out.redacted) && read_flag(c, Name::truncated, out.truncated) &&
         read_i32(c, Name::dropped_chunk_count, out.dropped_chunk_count);
}

bool correlation_to_proto(PyObject* c, v1::CorrelationInfo& out) {
  return read_f32(c, Name::confidence, out.confidence) && read_opt_text(c, Name::operation_id, out.operation_id) &&
         read_opt_text(c, Name::request_id, out.request_id) && read_opt_text(c, Name::attempt_id, out.attempt_id) &&
         read(c, Name::strategy,
              [&](PyObject* v) {
                if (v == Py_None) return true;
                std::string text;
                if (!as_member_or_text(v, Name::strategy, text)) return false;
                out.parent_source = codec::parent_source_to_proto(text).value_or(0);
                return true;
              }) &&
         read_opt_identifier(c, Name::active_span_id_at_capture, out.active_span_id_at_capture);
}

bool span_to_proto(PyObject* s, v1::Span& out) {
  PyRef context = attr(s, Name::context);
  if (!context || !read_identifier(context.get(), Name::trace_id, out.trace_id) ||
      !read_identifier(context.get(), Name::span_id, out.span_id)) {
    return false;
  }
  v1::Status& status = out.status.emplace();
  if (!read_text(s, Name::name, out.name) || !read_enum<true>(s, Name::kind, codec::kSpanKind, out.kind) ||
      !read_u64(s, Name::start_time_ns, out.start_time_unix_nano) ||
      !read_u64(s, Name::end_time_ns, out.end_time_unix_nano) ||
      !read_enum<true>(s, Name::status, codec::kStatusCode, status.code) ||
      !read_text(s, Name::status_message, status.message) || !read_bytes(s, Name::input_data, out.input_data) ||
      !read_bytes(s, Name::output_data, out.output_data) ||
      !read_opt_identifier(s, Name::parent_span_id, out.parent_span_id) ||
      !read_opt_text(s, Name::error_type, out.error_type) ||
      !read_opt_text(s, Name::server_address, out.server_address) ||
      !read_opt_i32(s, Name::server_port, out.server_port) ||
      !read_opt_text(s, Name::workflow_name, out.workflow_name)) {
    return false;
  }
  out.extra.reserve(32);  // own pairs plus the flattened gen_ai, agent and tool facts
  const bool sources = read_iterable(s, Name::capture_sources, [&](PyObject* member) {
    std::string text;
    if (!as_member(member, Name::capture_sources, text)) return false;
    out.capture_sources.push_back(codec::capture_source_to_proto(text).value_or(0));
    return true;
  });
  if (!sources || !read_pairs(s, Name::extra, out.extra) ||
      !read_opt_object(s, Name::gen_ai, [&](PyObject* g) { return flatten(g, kGenAi, out.extra); }) ||
      !read_opt_object(s, Name::agent, [&](PyObject* a) { return flatten(a, kAgent, out.extra); }) ||
      !read_opt_object(s, Name::tool, [&](PyObject* t) { return flatten(t, kTool, out.extra); }) ||
      !read_opt_object(s, Name::transport, [&](PyObject* t) { return transport_to_proto(t, out.transport.emplace()); })) {
    return false;
  }
  std::vector<std::string> unmapped;
  if (!read_opt_object(s, Name::capture_integrity,
                       [&](PyObject* c) { return integrity_to_proto(c, out.capture_integrity.emplace(), unmapped); })) {
    return false;
  }
  for (std::string& text : unmapped) kv(out.extra, codec::kUnmappedLimitationKey).value.emplace().value = std::move(text);
  return read_opt_object(s, Name::correlation,
                         [&](PyObject* c) { return correlation_to_proto(c, out.correlation.emplace()); }) &&
         read_iterable(s, Name::events,
                       [&](PyObject* e) {
                         v1::SpanEvent& event = out.events.emplace_back();
                         return read_text(e, Name::name, event.name) &&
                                read_u64(e, Name::timestamp_ns, event.time_unix_nano) &&
                                read_pairs(e, Name::attributes, event.attributes);
                       }) &&
         read_iterable(s, Name::links, [&](PyObject* l) {
           v1::SpanLink& link = out.links.emplace_back();
           return read_identifier(l, Name::trace_id, link.trace_id) &&
                  read_identifier(l, Name::span_id, link.span_id) &&
                  read_enum<false>(l, Name::reason, codec::kLinkReason, link.reason);
         });
}

// ---------------------------------------------------------------- snapshots and header

bool snapshot_to_proto(PyObject* s, v1::StateSnapshot& out) {
  return read_identifier(s, Name::trace_id, out.trace_id) && read_identifier(s, Name::span_id, out.span_id) &&
         read_u64(s, Name::timestamp_ns, out.timestamp_ns) &&
         read(s, Name::snapshot_type,
              [&](PyObject* v) {
                std::string text;
                if (!as_text(v, Name::snapshot_type, text)) return false;
                out.snapshot_type = codec::snapshot_type_to_proto(text).value_or(0);
                return true;
              }) &&
         read_i32(s, Name::turn_index, out.turn_index) &&
         read_bytes(s, Name::conversation_state, out.conversation_state) &&
         read_pairs(s, Name::attributes, out.attributes) &&
         read_iterable(s, Name::input_refs,
                       [&](PyObject* r) {
                         v1::InputRef& ref = out.input_refs.emplace_back();
                         return read_text(r, Name::key, ref.key) &&
                                read_text(r, Name::content_hash, ref.content_hash) &&
                                read_opt_text(r, Name::blob_ref, ref.blob_ref);
                       }) &&
         read_opt_object(s, Name::tool_definitions, [&](PyObject* set) {
           v1::ToolDefinitionSet& tools = out.tool_definitions.emplace();
           return read_text(set, Name::set_hash, tools.set_hash) &&
                  read_iterable(set, Name::tools, [&](PyObject* t) {
                    v1::ToolDefinition& tool = tools.tools.emplace_back();
                    return read_text(t, Name::name, tool.name) &&
                           read_bytes(t, Name::parameters_schema, tool.parameters_schema) &&
                           read_opt_text(t, Name::description, tool.description) &&
                           read_opt_text(t, Name::version, tool.version) && read_opt_text(t, Name::hash, tool.hash) &&
                           read(t, Name::type, [&](PyObject* v) {
                             return v == Py_None ? (tool.type.clear(), true) : as_member_or_text(v, Name::type, tool.type);
                           });
                  });
         });
}

bool header_to_proto(PyObject* h, v1::EnvelopeHeader& out) {
  PyRef sdk = attr(h, Name::sdk);
  if (!sdk || !read_text(h, Name::event_id, out.event_id) || !read_text(h, Name::api_key, out.api_key) ||
      !read_u64(h, Name::sent_at_ns, out.sent_at_unix_nano)) {
    return false;
  }
  v1::SdkInfo& info = out.sdk.emplace();
  PyObject* k = sdk.get();
  return read_text(k, Name::name, info.name) && read_text(k, Name::version, info.version) &&
         read_text(k, Name::python_version, info.python_version) && read_text(k, Name::os, info.os) &&
         read_text(k, Name::arch, info.arch) && read_text_list(k, Name::adapters, info.adapters) &&
         read_text_list(k, Name::interceptors, info.interceptors) &&
         read_text(k, Name::otel_semconv_version, info.otel_semconv_version) &&
         read_text(k, Name::shell, info.shell) && read_opt_object(h, Name::resource, [&](PyObject* r) {
           v1::ResourceInfo& res = out.resource.emplace();
           return read_text(r, Name::service_name, res.service_name) && read_text(r, Name::release, res.release) &&
                  read_text(r, Name::environment, res.environment);
         });
}

// Room for the items of a list or tuple, the usual containers.
void reserve_items(PyObject* iterable, std::vector<v1::EnvelopeItem>& items) {
  if (PyList_CheckExact(iterable)) items.reserve(items.size() + static_cast<std::size_t>(PyList_GET_SIZE(iterable)));
  if (PyTuple_CheckExact(iterable)) items.reserve(items.size() + static_cast<std::size_t>(PyTuple_GET_SIZE(iterable)));
}

}  // namespace

bool envelope_to_proto(PyObject* envelope, bool include_snapshots, v1::Envelope& out) {
  if (!names::init()) return false;
  const bool spans = read(envelope, Name::spans, [&](PyObject* list) {
    reserve_items(list, out.items);
    return for_each(list, [&](PyObject* span) {
      v1::EnvelopeItem& item = out.items.emplace_back();
      item.header.emplace().type = "span";
      return span_to_proto(span, item.payload.emplace<v1::Span>());
    });
  });
  if (!spans) return false;
  if (include_snapshots) {
    const bool snapshots = read(envelope, Name::state_snapshots, [&](PyObject* list) {
      reserve_items(list, out.items);
      return for_each(list, [&](PyObject* snapshot) {
        v1::EnvelopeItem& item = out.items.emplace_back();
        item.header.emplace().type = "state_snapshot";
        return snapshot_to_proto(snapshot, item.payload.emplace<v1::StateSnapshot>());
      });
    });
    if (!snapshots) return false;
  }
  PyRef header = attr(envelope, Name::header);
  return header && header_to_proto(header.get(), out.header.emplace());
}

}  // namespace velmor::py
