// The envelope graph described as tables: one table of attributes per
// message, read in table order (the order is part of the contract: the first
// failing read ends the conversion and its exception propagates unchanged).
// An entry pairs an attribute name with two converters of the same reads:
// one into the message struct, one straight into the message's wire form
// (a WireBuilder, which puts the fields in number order). Value kinds are in
// support/from_py.hpp and codec/graph_values.hpp.
#include "codec/envelope_from_py.hpp"

#include <bit>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "codec/graph_values.hpp"
#include "codec/interned.hpp"
#include "support/from_py.hpp"
#include "support/member_pointer.hpp"
#include "support/py_ref.hpp"
#include "velmor/codec/field_wire.hpp"
#include "velmor/codec/schema_spec.hpp"
#include "velmor/codec/vocab.hpp"

namespace velmor::py {

namespace {

using codec::WireBuilder;
using graph::AnyScalar;
using graph::attr;
using graph::subject;
using names::Name;
using v1::AnyValue;
using v1::KeyValue;

// ---------------------------------------------------------------- key-value pairs on the wire

using codec::delimited;
using codec::delimited_size;

// AnyValue's members by their numbers in its oneof (string, bool, int,
// double, bytes, array, kvlist).
constexpr auto kAnyNumbers = std::remove_cvref_t<decltype(std::get<0>(codec::MessageSpec<AnyValue>::fields))>::numbers;
// String, array and the nested pair members carry a length prefix, so their keys come from
// delimited; bool and int take varint keys and double a 64-bit key, matching what write_key_value
// writes after each. Indices 4 and 6 (bytes, kvlist) get no key here because no AnyScalar kind
// writes them.
constexpr std::uint32_t kStringKey = delimited(kAnyNumbers[0]);
constexpr std::uint32_t kBoolKey = codec::make_key(kAnyNumbers[1], codec::WireType::Varint);
constexpr std::uint32_t kIntKey = codec::make_key(kAnyNumbers[2], codec::WireType::Varint);
constexpr std::uint32_t kDoubleKey = codec::make_key(kAnyNumbers[3], codec::WireType::SixtyFourBit);
constexpr std::uint32_t kArrayKey = delimited(kAnyNumbers[5]);
// Each element of ArrayValue.values is itself an AnyValue wrapping one string, so a text list is
// written as items of this key, each holding a kStringKey field.
constexpr std::uint32_t kArrayItemKey = delimited(codec::wire_of<&v1::ArrayValue::values>.number);
constexpr std::uint32_t kPairKeyKey = delimited(codec::wire_of<&KeyValue::key>.number);
constexpr std::uint32_t kPairValueKey = delimited(codec::wire_of<&KeyValue::value>.number);

// One KeyValue as field `field` of the message open in `out`, in one piece:
// every size is known before the first byte is written.
void write_key_value(WireBuilder& out, std::uint32_t field, std::string_view key, const AnyScalar& value) {
  // `any` is the body size of the AnyValue and `array` the body size of the ArrayValue (texts
  // only). Example with one-byte keys, key "k" and text "ok": any = 1+1+2 = 4, pair = (1+1+1) +
  // (1+1+4) = 9, and the whole field takes 1+1+9 = 11 bytes.
  std::size_t any = 0;
  std::size_t array = 0;
  switch (value.type) {
    case AnyScalar::Type::text: any = delimited_size(kStringKey, value.text.size()); break;
    // A bool is a varint of 0 or 1, which is one byte.
    case AnyScalar::Type::flag: any = codec::varint_size(kBoolKey) + 1; break;
    case AnyScalar::Type::integer:
      // The int64 is cast to its unsigned bit pattern, so a negative value such as -1 becomes
      // 2^64-1 and takes ten varint bytes.
      any = codec::varint_size(kIntKey) + codec::varint_size(static_cast<std::uint64_t>(value.integer));
      break;
    // The double is written as eight fixed bytes, whatever its value.
    case AnyScalar::Type::number: any = codec::varint_size(kDoubleKey) + 8; break;
    // An empty list leaves `array` at 0, but the ArrayValue field is still counted and written
    // with a zero length.
    case AnyScalar::Type::texts:
      for (const std::string& t : value.texts)
        array += delimited_size(kArrayItemKey, delimited_size(kStringKey, t.size()));
      any = delimited_size(kArrayKey, array);
      break;
  }
  // An empty key gets no key field at all, neither in the size nor in the writes below.
  const std::size_t pair =
      (key.empty() ? 0 : delimited_size(kPairKeyKey, key.size())) + delimited_size(kPairValueKey, any);
  const std::uint32_t field_key = delimited(field);
  // The room is sized from the totals above, so each write that follows must produce exactly the
  // bytes its size term counted, in the same order.
  codec::Writer w(out.field_room(field, delimited_size(field_key, pair)));
  w.varint(field_key);
  w.varint(pair);
  if (!key.empty()) {
    w.varint(kPairKeyKey);
    w.varint(key.size());
    w.raw(key.data(), key.size());
  }
  w.varint(kPairValueKey);
  w.varint(any);
  switch (value.type) {
    case AnyScalar::Type::text:
      w.varint(kStringKey);
      w.varint(value.text.size());
      w.raw(value.text.data(), value.text.size());
      break;
    case AnyScalar::Type::flag:
      w.varint(kBoolKey);
      // Matches the one payload byte counted for a flag above.
      w.varint(value.flag ? 1 : 0);
      break;
    case AnyScalar::Type::integer:
      w.varint(kIntKey);
      w.varint(static_cast<std::uint64_t>(value.integer));
      break;
    case AnyScalar::Type::number:
      w.varint(kDoubleKey);
      // bit_cast passes the IEEE 754 bits of the double unchanged into the fixed 64-bit field.
      w.fixed64(std::bit_cast<std::uint64_t>(value.number));
      break;
    case AnyScalar::Type::texts:
      w.varint(kArrayKey);
      w.varint(array);
      for (const std::string& t : value.texts) {
        w.varint(kArrayItemKey);
        w.varint(delimited_size(kStringKey, t.size()));
        w.varint(kStringKey);
        w.varint(t.size());
        w.raw(t.data(), t.size());
      }
      break;
  }
}

// ---------------------------------------------------------------- tables

template <class Msg>
struct Attr {
  // The attribute read from the Python object; both converters also receive it for naming the
  // value they read.
  Name name;
  // Fills the message struct; returns false when the value can't be converted.
  bool (*convert)(PyObject* value, Name name, Msg& out);
  // Appends the same value to the message open in the builder; must read the same attributes in
  // the same order as `convert`.
  bool (*write)(PyObject* value, Name name, WireBuilder& out);
};

// Reads the table's attributes from `obj` in order, into the message struct
// or (Out = WireBuilder) into the message open in the builder.
template <class Msg, std::size_t N, class Out>
bool read_attrs(PyObject* obj, const Attr<Msg> (&attrs)[N], Out& out) {
  // On a false return `out` keeps whatever the earlier entries already put into it; nothing is
  // rolled back.
  for (const Attr<Msg>& a : attrs) {
    PyRef value = attr(obj, a.name);
    if (!value) return false;
    // The choice is made at compile time, so the struct path never touches `write` and the wire
    // path never touches `convert`.
    if constexpr (std::is_same_v<Out, WireBuilder>) {
      if (!a.write(value.get(), a.name, out)) return false;
    } else {
      if (!a.convert(value.get(), a.name, out)) return false;
    }
  }
  return true;
}

// Applies the converter to the member that `Member` points at; the converter gets subject(name),
// not the bare Name.
template <auto Member, auto Convert>
bool convert_field(PyObject* v, Name name, ClassOf<Member>& out) {
  return Convert(v, subject(name), out.*Member);
}

// How a text or bytes kind reaches the wire without a copy: its slice
// reader (graph_values.hpp); none for the kinds converted by value.
using SliceReader = bool (*)(PyObject*, Subject, graph::Slice&);
// By default a kind has no slice reader and write_field converts it by value; the specializations
// after the kind namespace turn on the slice path.
template <auto Convert>
struct SliceOf {
  static constexpr bool exists = false;
};
// Base for those specializations: it records the reader that gives a view of the value's bytes.
template <SliceReader Read>
struct SliceBy {
  static constexpr bool exists = true;
  static constexpr SliceReader read = Read;
};

// Both branches write through the member pointer, so the field number comes from `Member` and not
// from the table position.
template <auto Member, auto Convert>
bool write_field(PyObject* v, Name name, WireBuilder& out) {
  // The SliceOf specializations must be declared before the first table that names these kinds;
  // every table in this file follows them.
  if constexpr (SliceOf<Convert>::exists) {
    graph::Slice slice;
    if (!SliceOf<Convert>::read(v, subject(name), slice)) return false;
    // Slice kinds reach the builder as a byte view, without building the std::string that the
    // struct path stores.
    codec::put_bytes<Member>(out, slice.data);
  } else {
    // A value-initialized member of the member's own type receives the conversion, then goes to
    // the builder.
    codec::detail::member_t<Member> value{};
    if (!Convert(v, subject(name), value)) return false;
    codec::put<Member>(out, value);
  }
  return true;
}

// An attribute converted into one member of the message.
template <auto Member, auto Convert>
constexpr Attr<ClassOf<Member>> field(Name name) {
  // Pairs the struct converter with the wire converter for one member, so one table entry serves
  // both paths.
  return {name, &convert_field<Member, Convert>, &write_field<Member, Convert>};
}

// Each pair goes straight to the wire as one KeyValue under the member's field number; the
// callback returns true, so only reading the iterable or a value can fail.
template <auto Member>
bool write_pairs(PyObject* v, Name name, WireBuilder& out) {
  return graph::for_each_pair(v, subject(name), [&](std::string_view key, const AnyScalar& value) {
    write_key_value(out, codec::wire_of<Member>.number, key, value);
    return true;
  });
}

// A pairs iterable appended to a KeyValue list.
template <auto Member>
constexpr Attr<ClassOf<Member>> pairs(Name name) {
  // The struct side appends the pairs to the member list through graph::append_pairs.
  return {name, &convert_field<Member, &graph::append_pairs>, &write_pairs<Member>};
}

// None leaves the optional empty; otherwise it is emplaced and filled by the nested table, whose
// own names label any failure.
template <auto Member, const auto& Table>
bool convert_nested(PyObject* v, Name, ClassOf<Member>& out) {
  return v == Py_None || read_attrs(v, Table, (out.*Member).emplace());
}

// Opens the nested message for `Member`, fills it from the table in the same builder, then closes
// it.
template <auto Member, const auto& Table>
bool write_message(PyObject* v, WireBuilder& out) {
  codec::open<Member>(out);
  if (!read_attrs(v, Table, out)) return false;
  out.close();
  return true;
}

template <auto Member, const auto& Table>
bool write_nested(PyObject* v, Name, WireBuilder& out) {
  // None writes no nested message at all.
  return v == Py_None || write_message<Member, Table>(v, out);
}

// An optional object read by its own table into an optional member.
template <auto Member, const auto& Table>
constexpr Attr<ClassOf<Member>> nested(Name name) {
  return {name, &convert_nested<Member, Table>, &write_nested<Member, Table>};
}

// Each element is appended before it is read, so the table reads straight into the new list
// element.
template <auto Member, const auto& Table>
bool convert_each(PyObject* v, Name, ClassOf<Member>& out) {
  return graph::for_each(v, [&](PyObject* item) { return read_attrs(item, Table, (out.*Member).emplace_back()); });
}

template <auto Member, const auto& Table>
bool write_each(PyObject* v, Name, WireBuilder& out) {
  // Each item becomes one nested message of the repeated member, in iteration order.
  return graph::for_each(v, [&](PyObject* item) { return write_message<Member, Table>(item, out); });
}

// An iterable of objects, each read by the table into a new list element.
template <auto Member, const auto& Table>
constexpr Attr<ClassOf<Member>> each(Name name) {
  return {name, &convert_each<Member, Table>, &write_each<Member, Table>};
}

// The value kinds as converters.
namespace kind {
// Converter pointers used as template arguments; SliceOf is keyed on these exact pointer values.
constexpr auto text = &to_text;
// The optional forms are built by graph::optional around a plain converter and the stored type.
constexpr auto opt_text = &graph::optional<&to_text, std::string>;
constexpr auto u64 = &graph::to_u64_value;
constexpr auto i32 = &to_int<std::int32_t>;
constexpr auto opt_i32 = &graph::optional<&to_int<std::int32_t>, std::int32_t>;
constexpr auto f32 = &to_f32;
constexpr auto flag = &to_flag;
constexpr auto bytes = &to_byte_string;
constexpr auto text_list = &to_text_list;
constexpr auto identifier = &graph::to_identifier;
constexpr auto opt_identifier = &graph::optional<&graph::to_identifier, Bytes>;
constexpr auto pairs = &graph::append_pairs;
constexpr auto opt_member_or_text = &graph::optional<&graph::to_member_or_text, std::string>;
// Enumerated kinds pass the Python value through one of the graph object readers and the EnumInfo
// given as the parameter.
template <const codec::EnumInfo& Info>
constexpr auto member = &graph::enumerated<&graph::member_object, Info>;
template <const codec::EnumInfo& Info>
constexpr auto member_or_text = &graph::enumerated<&graph::member_or_text_object, Info>;
template <const codec::EnumInfo& Info>
constexpr auto plain_text = &graph::enumerated<&graph::text_object, Info>;
// Same reading as member_or_text, stored into an optional int32.
template <const codec::EnumInfo& Info>
constexpr auto opt_member_or_text_number = &graph::optional<member_or_text<Info>, std::int32_t>;
}  // namespace kind

// Text, bytes and identifier kinds, plain or optional, have slice readers, so write_field sends
// their bytes by view.
template <>
struct SliceOf<kind::text> : SliceBy<&graph::text_slice> {};
template <>
struct SliceOf<kind::opt_text> : SliceBy<&graph::optional_slice<&graph::text_slice>> {};
template <>
struct SliceOf<kind::bytes> : SliceBy<&graph::bytes_slice> {};
template <>
struct SliceOf<kind::identifier> : SliceBy<&graph::identifier_slice> {};
template <>
struct SliceOf<kind::opt_identifier> : SliceBy<&graph::optional_slice<&graph::identifier_slice>> {};
template <>
struct SliceOf<kind::opt_member_or_text> : SliceBy<&graph::optional_slice<&graph::member_or_text_slice>> {};

// ---------------------------------------------------------------- flattened facts

// One `extra` entry per attribute, under `key`; None adds nothing unless the
// attribute is required (the text conversion then refuses it).
struct FlatEntry {
  // The attribute read from the flattened object.
  Name attr;
  // Turns the value into an AnyScalar; it sets the scalar's type first and may store an owning
  // reference in `held`.
  bool (*convert)(PyObject* value, Subject subject, AnyScalar& out);
  // The key written for the entry in `extra`.
  const char* key;
  // A required entry passes None on to the converter instead of skipping it.
  bool required = false;
};

namespace flat {
// out.text is filled by text_view; flatten keeps the source object in `held` so the view stays
// valid.
bool text(PyObject* v, Subject s, AnyScalar& out) {
  out.type = AnyScalar::Type::text;
  return text_view(v, s, out.text);
}
bool member(PyObject* v, Subject s, AnyScalar& out) {
  out.type = AnyScalar::Type::text;
  // The member object is kept in `held` and the text views into it; a null object fails the
  // conversion before text_view runs.
  out.held = graph::member_object(v);
  return out.held && text_view(out.held.get(), s, out.text);
}
bool member_or_text(PyObject* v, Subject s, AnyScalar& out) {
  out.type = AnyScalar::Type::text;
  out.held = graph::member_or_text_object(v);
  return out.held && text_view(out.held.get(), s, out.text);
}
// Integers are read as int64, the width of AnyScalar's integer.
bool integer(PyObject* v, Subject s, AnyScalar& out) {
  out.type = AnyScalar::Type::integer;
  return to_int<std::int64_t>(v, s, out.integer);
}
bool number(PyObject* v, Subject s, AnyScalar& out) {
  out.type = AnyScalar::Type::number;
  return to_double(v, s, out.number);
}
bool flag(PyObject* v, Subject s, AnyScalar& out) {
  out.type = AnyScalar::Type::flag;
  return to_flag(v, s, out.flag);
}
bool texts(PyObject* v, Subject s, AnyScalar& out) {
  out.type = AnyScalar::Type::texts;
  return to_text_list(v, s, out.texts);
}
}  // namespace flat

// Table order is the order in which the entries reach `extra`; only the operation entry is
// required.
constexpr FlatEntry kGenAi[] = {
    {Name::operation, flat::member_or_text, "gen_ai.operation.name", true},
    {Name::provider, flat::member_or_text, "gen_ai.provider.name"},
    {Name::request_model, flat::text, "gen_ai.request.model"},
    {Name::response_model, flat::text, "gen_ai.response.model"},
    {Name::response_id, flat::text, "gen_ai.response.id"},
    {Name::prompt_name, flat::text, "gen_ai.prompt.name"},
    {Name::input_tokens, flat::integer, "gen_ai.usage.input_tokens"},
    {Name::output_tokens, flat::integer, "gen_ai.usage.output_tokens"},
    {Name::cache_read_input_tokens, flat::integer, "gen_ai.usage.cache_read.input_tokens"},
    {Name::cache_creation_input_tokens, flat::integer, "gen_ai.usage.cache_creation.input_tokens"},
    {Name::reasoning_output_tokens, flat::integer, "gen_ai.usage.reasoning.output_tokens"},
    {Name::max_tokens, flat::integer, "gen_ai.request.max_tokens"},
    {Name::seed, flat::integer, "gen_ai.request.seed"},
    {Name::choice_count, flat::integer, "gen_ai.request.choice.count"},
    {Name::temperature, flat::number, "gen_ai.request.temperature"},
    {Name::top_p, flat::number, "gen_ai.request.top_p"},
    {Name::top_k, flat::number, "gen_ai.request.top_k"},
    {Name::frequency_penalty, flat::number, "gen_ai.request.frequency_penalty"},
    {Name::presence_penalty, flat::number, "gen_ai.request.presence_penalty"},
    {Name::time_to_first_chunk_s, flat::number, "gen_ai.response.time_to_first_chunk"},
    {Name::stream, flat::flag, "gen_ai.request.stream"},
    {Name::stop_sequences, flat::texts, "gen_ai.request.stop_sequences"},
    {Name::finish_reasons, flat::texts, "gen_ai.response.finish_reasons"},
    {Name::encoding_formats, flat::texts, "gen_ai.request.encoding_formats"},
    {Name::output_type, flat::member_or_text, "gen_ai.output.type"},
};

// Only the agent name is required; the other five entries are skipped when None.
constexpr FlatEntry kAgent[] = {
    {Name::name, flat::text, "gen_ai.agent.name", true},         {Name::id, flat::text, "gen_ai.agent.id"},
    {Name::description, flat::text, "gen_ai.agent.description"}, {Name::version, flat::text, "velmor.agent.version"},
    {Name::parent_agent, flat::text, "velmor.agent.parent"},     {Name::agent_type, flat::member, "velmor.agent.type"},
};

// Only the tool name is required.
constexpr FlatEntry kTool[] = {
    {Name::name, flat::text, "gen_ai.tool.name", true},
    {Name::call_id, flat::text, "gen_ai.tool.call.id"},
    {Name::description, flat::text, "gen_ai.tool.description"},
    {Name::type, flat::member_or_text, "gen_ai.tool.type"},
    {Name::execution_type, flat::member, "velmor.tool.execution_type"},
};

// Field number of Span.extra, so flattened facts and unmapped limitations are written as further
// `extra` entries.
constexpr std::uint32_t kExtra = codec::wire_of<&v1::Span::extra>.number;

// Calls `emit(key, value)` for each entry of the table that `obj` gives.
template <std::size_t N, class Emit>
bool flatten(PyObject* obj, const FlatEntry (&table)[N], Emit&& emit) {
  // Returns false on the first attribute that can't be read or converted; entries already emitted
  // stay emitted.
  for (const FlatEntry& e : table) {
    // A None read from a slot is skipped before any reference is taken.
    PyObject* in_slot = graph::slot_value(obj, e.attr);
    if (in_slot == Py_None && !e.required) continue;
    // The slot value gets a new reference so that it can be moved into `held` like an attr result.
    PyRef value = in_slot ? PyRef(Py_NewRef(in_slot)) : attr(obj, e.attr);
    if (!value) return false;
    // Repeats the None check for values read through attr.
    if (value.get() == Py_None && !e.required) continue;
    AnyScalar converted;
    // Each entry starts from a fresh AnyScalar, so nothing from the previous entry carries over.
    if (!e.convert(value.get(), subject(e.attr), converted)) return false;
    if (!converted.held) converted.held = std::move(value);  // what a text views
    // emit runs while `converted` still owns its source, so any text it views is valid during the
    // call.
    emit(e.key, converted);
  }
  return true;
}

// An optional object whose facts become `extra` entries.
template <const auto& Table>
constexpr Attr<v1::Span> flattened(Name name) {
  // Captureless lambdas, so they convert to the function pointers Attr holds; None adds no entries
  // on either path.
  return {name,
          [](PyObject* v, Name, v1::Span& out) {
            return v == Py_None || flatten(v, Table, [&](const char* key, AnyScalar& value) {
                     // The struct path stores each fact as a KeyValue built from the scalar by
                     // to_any_value.
                     out.extra.push_back(KeyValue{key, to_any_value(value)});
                   });
          },
          [](PyObject* v, Name, WireBuilder& out) {
            return v == Py_None || flatten(v, Table, [&](const char* key, const AnyScalar& value) {
                     // The wire path writes each fact as a KeyValue under Span.extra, with no
                     // intermediate struct.
                     write_key_value(out, kExtra, key, value);
                   });
          }};
}

// ---------------------------------------------------------------- transport

constexpr Attr<v1::TransportTiming> kTiming[] = {
    field<&v1::TransportTiming::tcp_connect_ms, kind::f32>(Name::tcp_connect_ms),
    field<&v1::TransportTiming::tls_handshake_ms, kind::f32>(Name::tls_handshake_ms),
    field<&v1::TransportTiming::ttfb_ms, kind::f32>(Name::ttfb_ms),
    field<&v1::TransportTiming::transfer_ms, kind::f32>(Name::transfer_ms),
    field<&v1::TransportTiming::ttft_ms, kind::f32>(Name::ttft_ms),
};

// Method and url go to the wire as text slices; status_code is converted by value.
constexpr Attr<v1::HttpMeta> kHttp[] = {
    field<&v1::HttpMeta::method, kind::text>(Name::method),
    field<&v1::HttpMeta::url, kind::text>(Name::url),
    field<&v1::HttpMeta::status_code, kind::i32>(Name::status_code),
};

// The optional kinds let stream_id, status_code and encoding stay unset.
constexpr Attr<v1::GrpcMeta> kGrpc[] = {
    field<&v1::GrpcMeta::service, kind::text>(Name::service),
    field<&v1::GrpcMeta::method, kind::text>(Name::method),
    field<&v1::GrpcMeta::stream_id, kind::opt_i32>(Name::stream_id),
    field<&v1::GrpcMeta::status_code, kind::opt_i32>(Name::status_code),
    field<&v1::GrpcMeta::encoding, kind::opt_text>(Name::encoding),
};

// Both members are required kinds.
constexpr Attr<v1::WebSocketMeta> kWebSocket[] = {
    field<&v1::WebSocketMeta::opcode, kind::i32>(Name::opcode),
    field<&v1::WebSocketMeta::direction, kind::text>(Name::direction),
};

// rpc_id is optional text; rpc_method is required.
constexpr Attr<v1::McpMeta> kMcp[] = {
    field<&v1::McpMeta::rpc_method, kind::text>(Name::rpc_method),
    field<&v1::McpMeta::rpc_id, kind::opt_text>(Name::rpc_id),
};

// The only member of this table is optional.
constexpr Attr<v1::SseMeta> kSse[] = {
    field<&v1::SseMeta::event_type, kind::opt_text>(Name::event_type),
};

// Both members are required text.
constexpr Attr<v1::A2aMeta> kA2a[] = {
    field<&v1::A2aMeta::task_id, kind::text>(Name::task_id),
    field<&v1::A2aMeta::transport, kind::text>(Name::transport),
};

// Read after `timing` itself and before the timing values.
constexpr Attr<v1::TransportAttributes> kTransportHead[] = {
    field<&v1::TransportAttributes::connection_id, kind::text>(Name::connection_id),
    field<&v1::TransportAttributes::protocol, kind::member<codec::kProtocol>>(Name::protocol),
    field<&v1::TransportAttributes::direction, kind::member<codec::kDirection>>(Name::direction),
};

// Read after the timing values.
constexpr Attr<v1::TransportAttributes> kTransportTail[] = {
    field<&v1::TransportAttributes::request_size, kind::i32>(Name::request_size),
    field<&v1::TransportAttributes::response_size, kind::i32>(Name::response_size),
    field<&v1::TransportAttributes::request_modality, kind::member<codec::kModality>>(Name::request_modality),
    field<&v1::TransportAttributes::response_modality, kind::member<codec::kModality>>(Name::response_modality),
    field<&v1::TransportAttributes::is_streaming, kind::flag>(Name::is_streaming),
    field<&v1::TransportAttributes::chunk_index, kind::i32>(Name::chunk_index),
    field<&v1::TransportAttributes::is_final_chunk, kind::flag>(Name::is_final_chunk),
    field<&v1::TransportAttributes::connection_reused, kind::flag>(Name::connection_reused),
    nested<&v1::TransportAttributes::http, kHttp>(Name::http),
    nested<&v1::TransportAttributes::grpc, kGrpc>(Name::grpc),
    nested<&v1::TransportAttributes::websocket, kWebSocket>(Name::websocket),
    nested<&v1::TransportAttributes::mcp, kMcp>(Name::mcp),
    nested<&v1::TransportAttributes::sse, kSse>(Name::sse),
    nested<&v1::TransportAttributes::a2a, kA2a>(Name::a2a),
    field<&v1::TransportAttributes::request_blob_ref, kind::opt_text>(Name::request_blob_ref),
    field<&v1::TransportAttributes::response_blob_ref, kind::opt_text>(Name::response_blob_ref),
};

// None leaves span.transport empty. Both transport paths read `timing` first, then the head, the
// timing values and the tail, so the same attribute fails first on either path.
bool transport_to_proto(PyObject* t, Name, v1::Span& span) {
  if (t == Py_None) return true;
  v1::TransportAttributes& out = span.transport.emplace();
  PyRef timing = attr(t, Name::timing);
  // out.timing is emplaced only after the head has been read.
  return timing && read_attrs(t, kTransportHead, out) && read_attrs(timing.get(), kTiming, out.timing.emplace()) &&
         read_attrs(t, kTransportTail, out);
}

// Writes transport as one nested message of the span, with timing as a nested message inside it.
bool transport_to_wire(PyObject* t, Name, WireBuilder& out) {
  if (t == Py_None) return true;
  // Opened before any read; a successful read ends with the close below.
  codec::open<&v1::Span::transport>(out);
  PyRef timing = attr(t, Name::timing);
  // Timing goes through write_message, so its values land in their own nested message and not in
  // TransportAttributes.
  if (!timing || !read_attrs(t, kTransportHead, out) ||
      !write_message<&v1::TransportAttributes::timing, kTiming>(timing.get(), out) ||
      !read_attrs(t, kTransportTail, out)) {
    return false;
  }
  out.close();
  return true;
}

// ---------------------------------------------------------------- integrity, correlation, events, links

constexpr Attr<v1::CaptureIntegrity> kIntegrityFlags[] = {
    field<&v1::CaptureIntegrity::request_headers_captured, kind::flag>(Name::request_headers_captured),
    field<&v1::CaptureIntegrity::request_body_captured, kind::flag>(Name::request_body_captured),
    field<&v1::CaptureIntegrity::response_headers_captured, kind::flag>(Name::response_headers_captured),
    field<&v1::CaptureIntegrity::response_body_captured, kind::flag>(Name::response_body_captured),
    field<&v1::CaptureIntegrity::redacted, kind::flag>(Name::redacted),
    field<&v1::CaptureIntegrity::truncated, kind::flag>(Name::truncated),
    field<&v1::CaptureIntegrity::dropped_chunk_count, kind::i32>(Name::dropped_chunk_count),
};

// Limitation strings without a number of their own become 9001 plus one
// `extra` entry each, after every other entry written so far.
bool read_limitations(PyObject* c, std::vector<std::int32_t>& codes, std::vector<std::string>& unmapped) {
  // Each limitation item is read as member-or-text; items mapped by limitation_to_proto keep their
  // number, the rest are kept as text in `unmapped` next to the placeholder code.
  PyRef limitations = attr(c, Name::limitations);
  // A failing attr read or a failing item ends the read with false.
  return limitations && graph::for_each(limitations.get(), [&](PyObject* item) {
           std::string text;
           if (!graph::to_member_or_text(item, subject(Name::limitations), text)) return false;
           if (const auto number = codec::limitation_to_proto(text)) {
             codes.push_back(*number);
           } else {
             codes.push_back(v1::LIMITATION_VOCABULARY_UNMAPPED);
             unmapped.push_back(std::move(text));
           }
           return true;
         });
}

// None leaves capture_integrity empty. Limitations are read before the flags on both paths, so a
// bad limitation fails before any flag is read.
bool integrity_to_proto(PyObject* c, Name, v1::Span& span) {
  if (c == Py_None) return true;
  v1::CaptureIntegrity& out = span.capture_integrity.emplace();
  std::vector<std::string> unmapped;
  // The unmapped texts are added to `extra` only after both reads succeed.
  if (!read_limitations(c, out.limitation_codes, unmapped) || !read_attrs(c, kIntegrityFlags, out)) return false;
  // These entries land after whatever `extra` already holds, including the flattened gen_ai, agent
  // and tool facts read earlier in kSpan.
  for (std::string& text : unmapped)
    span.extra.push_back(KeyValue{std::string(codec::kUnmappedLimitationKey), AnyValue{std::move(text)}});
  return true;
}

// Codes and texts are gathered before the message is opened, so a bad limitation fails before
// anything is written.
bool integrity_to_wire(PyObject* c, Name, WireBuilder& out) {
  if (c == Py_None) return true;
  std::vector<std::int32_t> codes;
  std::vector<std::string> unmapped;
  if (!read_limitations(c, codes, unmapped)) return false;
  codec::open<&v1::Span::capture_integrity>(out);
  // The flags are written inside the open CaptureIntegrity message.
  if (!read_attrs(c, kIntegrityFlags, out)) return false;
  // The codes are put while the message is still open, after the flags.
  codec::put<&v1::CaptureIntegrity::limitation_codes>(out, codes);
  // The extra entries below are written after the close, so they belong to the span and not to
  // CaptureIntegrity.
  out.close();
  for (const std::string& text : unmapped) {
    AnyScalar value;
    // The scalar's text views the string in `unmapped`, which outlives the write.
    value.text = text;
    write_key_value(out, kExtra, codec::kUnmappedLimitationKey, value);
  }
  return true;
}

// parent_source is read from the attribute named `strategy`.
constexpr Attr<v1::CorrelationInfo> kCorrelation[] = {
    field<&v1::CorrelationInfo::confidence, kind::f32>(Name::confidence),
    field<&v1::CorrelationInfo::operation_id, kind::opt_text>(Name::operation_id),
    field<&v1::CorrelationInfo::request_id, kind::opt_text>(Name::request_id),
    field<&v1::CorrelationInfo::attempt_id, kind::opt_text>(Name::attempt_id),
    field<&v1::CorrelationInfo::parent_source, kind::opt_member_or_text_number<codec::kParentSource>>(Name::strategy),
    field<&v1::CorrelationInfo::active_span_id_at_capture, kind::opt_identifier>(Name::active_span_id_at_capture),
};

// The event time comes from the `timestamp_ns` attribute; attributes are a pairs list.
constexpr Attr<v1::SpanEvent> kEvent[] = {
    field<&v1::SpanEvent::name, kind::text>(Name::name),
    field<&v1::SpanEvent::time_unix_nano, kind::u64>(Name::timestamp_ns),
    pairs<&v1::SpanEvent::attributes>(Name::attributes),
};

// Trace and span ids take the identifier kind; reason is read against the kLinkReason info.
constexpr Attr<v1::SpanLink> kLink[] = {
    field<&v1::SpanLink::trace_id, kind::identifier>(Name::trace_id),
    field<&v1::SpanLink::span_id, kind::identifier>(Name::span_id),
    field<&v1::SpanLink::reason, kind::member_or_text<codec::kLinkReason>>(Name::reason),
};

// ---------------------------------------------------------------- span

constexpr Attr<v1::Span> kContext[] = {
    field<&v1::Span::trace_id, kind::identifier>(Name::trace_id),
    field<&v1::Span::span_id, kind::identifier>(Name::span_id),
};

// Each item is converted into a newly appended element through the kCaptureSource info; one bad
// item ends the loop with false.
bool capture_sources(PyObject* v, Name name, std::vector<std::int32_t>& out) {
  return graph::for_each(v, [&](PyObject* member) {
    // The element is appended before the conversion runs.
    return kind::member<codec::kCaptureSource>(member, subject(name), out.emplace_back());
  });
}

// `status` is written always: span_to_proto creates it before the table runs.
constexpr Attr<v1::Span> kSpan[] = {
    {Name::context, [](PyObject* v, Name, v1::Span& out) { return read_attrs(v, kContext, out); },
     [](PyObject* v, Name, WireBuilder& out) { return read_attrs(v, kContext, out); }},
    field<&v1::Span::name, kind::text>(Name::name),
    field<&v1::Span::kind, kind::member<codec::kSpanKind>>(Name::kind),
    field<&v1::Span::start_time_unix_nano, kind::u64>(Name::start_time_ns),
    field<&v1::Span::end_time_unix_nano, kind::u64>(Name::end_time_ns),
    // On the wire, `status` opens the Status message and `status_message` closes it.
    {Name::status,
     [](PyObject* v, Name name, v1::Span& out) {
       // Writes through out.status without creating it, so span_to_proto or span_to_proto_taking
       // must emplace status first.
       return kind::member<codec::kStatusCode>(v, subject(name), out.status->code);
     },
     [](PyObject* v, Name name, WireBuilder& out) {
       // Opens the Status message and leaves it open for status_message; the two entries must stay
       // adjacent and in this order, or a table entry placed between them is written inside
       // Status.
       std::int32_t code = 0;
       if (!kind::member<codec::kStatusCode>(v, subject(name), code)) return false;
       codec::open<&v1::Span::status>(out);
       codec::put<&v1::Status::code>(out, code);
       return true;
     }},
    {Name::status_message,
     [](PyObject* v, Name name, v1::Span& out) { return to_text(v, subject(name), out.status->message); },
     [](PyObject* v, Name name, WireBuilder& out) {
       // The message text is read as a view and goes to the wire without a copy.
       std::string_view text;
       if (!text_view(v, subject(name), text)) return false;
       codec::put_bytes<&v1::Status::message>(out, text);
       // Closes the Status message opened by the `status` entry.
       out.close();
       return true;
     }},
    field<&v1::Span::input_data, kind::bytes>(Name::input_data),
    field<&v1::Span::output_data, kind::bytes>(Name::output_data),
    field<&v1::Span::parent_span_id, kind::opt_identifier>(Name::parent_span_id),
    field<&v1::Span::error_type, kind::opt_text>(Name::error_type),
    field<&v1::Span::server_address, kind::opt_text>(Name::server_address),
    field<&v1::Span::server_port, kind::opt_i32>(Name::server_port),
    field<&v1::Span::workflow_name, kind::opt_text>(Name::workflow_name),
    {Name::capture_sources,
     [](PyObject* v, Name name, v1::Span& out) { return capture_sources(v, name, out.capture_sources); },
     [](PyObject* v, Name name, WireBuilder& out) {
       // Sources are gathered first and put as one repeated field, so a failing item writes
       // nothing.
       std::vector<std::int32_t> sources;
       if (!capture_sources(v, name, sources)) return false;
       codec::put<&v1::Span::capture_sources>(out, sources);
       return true;
     }},
    pairs<&v1::Span::extra>(Name::extra),
    flattened<kGenAi>(Name::gen_ai),
    flattened<kAgent>(Name::agent),
    flattened<kTool>(Name::tool),
    {Name::transport, &transport_to_proto, &transport_to_wire},
    {Name::capture_integrity, &integrity_to_proto, &integrity_to_wire},
    nested<&v1::Span::correlation, kCorrelation>(Name::correlation),
    each<&v1::Span::events, kEvent>(Name::events),
    each<&v1::Span::links, kLink>(Name::links),
};

// Reserves room for `extra` before the pairs and flattened facts are appended.
bool span_to_proto(PyObject* s, v1::Span& out) {
  out.status.emplace();
  out.extra.reserve(32);  // own pairs plus the flattened gen_ai, agent and tool facts
  return read_attrs(s, kSpan, out);
}

// ---------------------------------------------------------------- snapshots

constexpr Attr<v1::InputRef> kInputRef[] = {
    field<&v1::InputRef::key, kind::text>(Name::key),
    field<&v1::InputRef::content_hash, kind::text>(Name::content_hash),
    field<&v1::InputRef::blob_ref, kind::opt_text>(Name::blob_ref),
};

// parameters_schema is read as bytes; the other optional members may stay unset.
constexpr Attr<v1::ToolDefinition> kToolDefinition[] = {
    field<&v1::ToolDefinition::name, kind::text>(Name::name),
    field<&v1::ToolDefinition::parameters_schema, kind::bytes>(Name::parameters_schema),
    field<&v1::ToolDefinition::description, kind::opt_text>(Name::description),
    field<&v1::ToolDefinition::version, kind::opt_text>(Name::version),
    field<&v1::ToolDefinition::hash, kind::opt_text>(Name::hash),
    field<&v1::ToolDefinition::type, kind::opt_member_or_text>(Name::type),
};

// Tools are read per element by kToolDefinition into the tools list.
constexpr Attr<v1::ToolDefinitionSet> kToolSet[] = {
    field<&v1::ToolDefinitionSet::set_hash, kind::text>(Name::set_hash),
    each<&v1::ToolDefinitionSet::tools, kToolDefinition>(Name::tools),
};

// `snapshot_type` is plain text, not a member.
constexpr Attr<v1::StateSnapshot> kSnapshot[] = {
    field<&v1::StateSnapshot::trace_id, kind::identifier>(Name::trace_id),
    field<&v1::StateSnapshot::span_id, kind::identifier>(Name::span_id),
    field<&v1::StateSnapshot::timestamp_ns, kind::u64>(Name::timestamp_ns),
    field<&v1::StateSnapshot::snapshot_type, kind::plain_text<codec::kSnapshotType>>(Name::snapshot_type),
    field<&v1::StateSnapshot::turn_index, kind::i32>(Name::turn_index),
    field<&v1::StateSnapshot::conversation_state, kind::bytes>(Name::conversation_state),
    pairs<&v1::StateSnapshot::attributes>(Name::attributes),
    each<&v1::StateSnapshot::input_refs, kInputRef>(Name::input_refs),
    nested<&v1::StateSnapshot::tool_definitions, kToolSet>(Name::tool_definitions),
};

// ---------------------------------------------------------------- header

// Read after `sdk` itself and before the SDK object's attributes.
constexpr Attr<v1::EnvelopeHeader> kHeaderHead[] = {
    field<&v1::EnvelopeHeader::event_id, kind::text>(Name::event_id),
    field<&v1::EnvelopeHeader::api_key, kind::text>(Name::api_key),
    field<&v1::EnvelopeHeader::sent_at_unix_nano, kind::u64>(Name::sent_at_ns),
};

// Every SDK member is required; adapters and interceptors are text lists.
constexpr Attr<v1::SdkInfo> kSdk[] = {
    field<&v1::SdkInfo::name, kind::text>(Name::name),
    field<&v1::SdkInfo::version, kind::text>(Name::version),
    field<&v1::SdkInfo::python_version, kind::text>(Name::python_version),
    field<&v1::SdkInfo::os, kind::text>(Name::os),
    field<&v1::SdkInfo::arch, kind::text>(Name::arch),
    field<&v1::SdkInfo::adapters, kind::text_list>(Name::adapters),
    field<&v1::SdkInfo::interceptors, kind::text_list>(Name::interceptors),
    field<&v1::SdkInfo::otel_semconv_version, kind::text>(Name::otel_semconv_version),
    field<&v1::SdkInfo::shell, kind::text>(Name::shell),
};

// All three resource members are required text.
constexpr Attr<v1::ResourceInfo> kResource[] = {
    field<&v1::ResourceInfo::service_name, kind::text>(Name::service_name),
    field<&v1::ResourceInfo::release, kind::text>(Name::release),
    field<&v1::ResourceInfo::environment, kind::text>(Name::environment),
};

// The resource comes after the SDK object's attributes, like the tail of the transport tables.
constexpr Attr<v1::EnvelopeHeader> kHeaderTail[] = {
    nested<&v1::EnvelopeHeader::resource, kResource>(Name::resource),
};

// `sdk` is fetched first, then the head, the SDK attributes and the tail, the same order
// header_to_wire uses.
bool header_to_proto(PyObject* h, v1::EnvelopeHeader& out) {
  PyRef sdk = attr(h, Name::sdk);
  return sdk && read_attrs(h, kHeaderHead, out) && read_attrs(sdk.get(), kSdk, out.sdk.emplace()) &&
         read_attrs(h, kHeaderTail, out);
}

// The SDK object's attributes are written as the nested SdkInfo message of the header.
bool header_to_wire(PyObject* h, WireBuilder& out) {
  PyRef sdk = attr(h, Name::sdk);
  return sdk && read_attrs(h, kHeaderHead, out) && write_message<&v1::EnvelopeHeader::sdk, kSdk>(sdk.get(), out) &&
         read_attrs(h, kHeaderTail, out);
}

// ---------------------------------------------------------------- envelope

// Room for the items of a list or tuple, the usual containers.
void reserve_items(PyObject* iterable, std::vector<v1::EnvelopeItem>& items) {
  // Reserves on top of the current size, since the list may already hold items from an earlier
  // call; other iterables get no reservation.
  if (PyList_CheckExact(iterable)) items.reserve(items.size() + static_cast<std::size_t>(PyList_GET_SIZE(iterable)));
  if (PyTuple_CheckExact(iterable)) items.reserve(items.size() + static_cast<std::size_t>(PyTuple_GET_SIZE(iterable)));
}

// Reads `name` from the envelope and appends one item of type `type` per element.
template <class Payload, class Convert>
bool append_items(PyObject* envelope, Name name, const char* type, Convert&& convert, v1::Envelope& out) {
  // Each element becomes an item whose header type is set to `type` and whose payload variant
  // holds a new Payload, filled by `convert`.
  PyRef list = attr(envelope, name);
  if (!list) return false;
  reserve_items(list.get(), out.items);
  return graph::for_each(list.get(), [&](PyObject* element) {
    v1::EnvelopeItem& item = out.items.emplace_back();
    // The type string is set before the conversion, so it is present even on an item whose
    // conversion fails.
    item.header.emplace().type = type;
    return convert(element, item.payload.emplace<Payload>());
  });
}

// Reads `name` from the envelope and adds one item per element, its payload
// read by `table` into the builder.
template <const auto& Table, class Add>
bool add_wire_items(PyObject* envelope, Name name, EnvelopeWire& out, Add&& add) {
  // One builder, out.payload, is reused for every element: it is cleared, filled from the table,
  // then handed to `add`.
  PyRef list = attr(envelope, name);
  return list && graph::for_each_ahead(list.get(), [&](PyObject* element) {
           out.payload.clear();
           if (!read_attrs(element, Table, out.payload)) return false;
           add(out.payload);
           return true;
         });
}

}  // namespace

bool envelope_spans_and_header(PyObject* envelope, const SpanReader& reader, v1::EnvelopeHeader& header) {
  // The interned names must be set up before any attribute read; failure ends the call.
  if (!names::init()) return false;
  PyRef spans = attr(envelope, Name::spans);
  if (!spans) return false;
  // For an exact list or tuple the reader is told the span count in advance; other iterables get
  // no expect call.
  if (PyList_CheckExact(spans.get()))
    reader.expect(reader.context, static_cast<std::size_t>(PyList_GET_SIZE(spans.get())));
  if (PyTuple_CheckExact(spans.get()))
    reader.expect(reader.context, static_cast<std::size_t>(PyTuple_GET_SIZE(spans.get())));
  // Each span goes to reader.read_span with the reader's context; the first false stops the loop
  // and the header is not read.
  if (!graph::for_each(spans.get(), [&](PyObject* span) { return reader.read_span(reader.context, span); })) {
    return false;
  }
  // The header is read only after all spans.
  PyRef object = attr(envelope, Name::header);
  return object && header_to_proto(object.get(), header);
}

// Runs kSpan in table order, but offers each attribute to `take` first: failed ends the call, no
// sends it through the table converter, and any other result leaves the attribute to `take` alone.
bool span_to_proto_taking(PyObject* span, v1::Span& out, TakeAttribute take, void* context) {
  // Status is created first because the status entries write through out.status.
  out.status.emplace();
  for (const Attr<v1::Span>& a : kSpan) {
    PyRef value = attr(span, a.name);
    if (!value) return false;
    const Taken taken = take(context, a.name, value.get());
    if (taken == Taken::failed || (taken == Taken::no && !a.convert(value.get(), a.name, out))) return false;
  }
  return true;
}

// Reads only the flag table; limitations are not read here.
bool integrity_flags_to_proto(PyObject* integrity, v1::CaptureIntegrity& out) {
  return read_attrs(integrity, kIntegrityFlags, out);
}

// None gives no facts; a Name other than gen_ai, agent or tool gives none either and still
// succeeds.
bool span_facts(PyObject* object, Name which, EmitFact emit, void* context) {
  if (object == Py_None) return true;
  // Adapts the context-taking callback to the emit form flatten calls.
  const auto each = [&](const char* key, AnyScalar& value) { emit(context, key, value); };
  switch (which) {
    case Name::gen_ai: return flatten(object, kGenAi, each);
    case Name::agent: return flatten(object, kAgent, each);
    case Name::tool: return flatten(object, kTool, each);
    default: return true;
  }
}

// Spans are written first, then snapshots, then the header; a failure at any stage returns false
// with the later stages not read.
bool envelope_to_wire(PyObject* envelope, EnvelopeWire& out) {
  if (!names::init()) return false;
  // Clears what an earlier call left in the envelope builder.
  out.envelope.clear();
  if (!add_wire_items<kSpan>(envelope, Name::spans, out, [&](WireBuilder& span) { out.envelope.add_span(span); }) ||
      !add_wire_items<kSnapshot>(envelope, Name::state_snapshots, out,
                                 [&](WireBuilder& snapshot) { out.envelope.add_snapshot(snapshot); })) {
    return false;
  }
  PyRef header = attr(envelope, Name::header);
  // The payload builder, last used for snapshots, is cleared before the header is written into it.
  out.payload.clear();
  if (!header || !header_to_wire(header.get(), out.payload)) return false;
  // The header is set only after the whole header converted without failure.
  out.envelope.set_header(out.payload);
  return true;
}

// Spans are converted first; `state_snapshots` is read only when include_snapshots is set, and the
// header last.
bool envelope_to_proto(PyObject* envelope, bool include_snapshots, v1::Envelope& out) {
  if (!names::init()) return false;
  if (!append_items<v1::Span>(envelope, Name::spans, "span", span_to_proto, out)) return false;
  if (include_snapshots) {
    // Snapshots have no separate step, so the table is read straight into the item's payload.
    const auto snapshot = [](PyObject* s, v1::StateSnapshot& item) { return read_attrs(s, kSnapshot, item); };
    if (!append_items<v1::StateSnapshot>(envelope, Name::state_snapshots, "state_snapshot", snapshot, out)) {
      return false;
    }
  }
  PyRef header = attr(envelope, Name::header);
  // The header optional is emplaced only when the `header` attribute was read.
  return header && header_to_proto(header.get(), out.header.emplace());
}

}  // namespace velmor::py
