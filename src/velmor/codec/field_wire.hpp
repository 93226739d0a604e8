// Writing single fields of a described message (message.hpp) into a
// WireBuilder, by member pointer: the field number and integer form come
// from the message's MessageSpec, and default values are omitted by the
// same rules as the schema-driven encoder, so the bytes agree with it.
//
//   put<&v1::Span::kind>(builder, 3);            // varint field 5
//   put_bytes<&v1::Span::name>(builder, "chat");  // field 4, omitted when empty
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "velmor/codec/message.hpp"
#include "velmor/codec/wire_builder.hpp"

namespace velmor::codec {

struct FieldWire {
  std::uint32_t number = 0;
  IntForm form = IntForm::Varint;
};

namespace detail {

template <class Descriptor>
struct PlainField {
  static constexpr bool value = false;
};
template <std::uint32_t N, auto M, IntForm F>
struct PlainField<Field<N, M, F>> {
  static constexpr bool value = true;
  static constexpr auto member = M;
  static constexpr FieldWire wire{N, F};
};

template <auto Member>
using owner_t = typename MemberPointer<decltype(Member)>::Owner;

template <auto Member, class Descriptor>
constexpr void match_field(const Descriptor&, FieldWire& found) {
  using P = PlainField<Descriptor>;
  if constexpr (P::value) {
    if constexpr (std::is_same_v<std::remove_cv_t<decltype(P::member)>, decltype(Member)>) {
      if (P::member == Member) found = P::wire;
    }
  }
}

template <auto Member, class Fields, std::size_t... I>
constexpr FieldWire find_field(const Fields& fields, std::index_sequence<I...>) {
  FieldWire found{};
  (match_field<Member>(std::get<I>(fields), found), ...);
  return found;
}

}  // namespace detail

// The wire number and form of a plain (non-oneof, non-map) field. Written
// without lambdas: clang 14 crashes on lambdas in this instantiation.
template <auto Member>
constexpr FieldWire field_wire() {
  const auto& fields = MessageSpec<detail::owner_t<Member>>::fields;
  using Fields = std::remove_cvref_t<decltype(fields)>;
  return detail::find_field<Member>(fields, std::make_index_sequence<std::tuple_size_v<Fields>>{});
}

template <auto Member>
constexpr FieldWire checked_field_wire() {
  constexpr FieldWire wire = field_wire<Member>();
  static_assert(wire.number != 0, "not a plain field of its message's description");
  return wire;
}

template <auto Member>
inline constexpr FieldWire wire_of = checked_field_wire<Member>();

// The key of length-delimited field `number`.
constexpr std::uint32_t delimited(std::uint32_t number) { return make_key(number, WireType::LengthDelimited); }

// A length-delimited field's key, length and body.
constexpr std::size_t delimited_size(std::uint32_t key, std::size_t body) {
  return varint_size(key) + varint_size(body) + body;
}

// A length-delimited scalar (string or bytes), omitted when empty.
template <auto Member>
void put_bytes(WireBuilder& out, std::string_view value) {
  if (!value.empty()) out.bytes(wire_of<Member>.number, value.data(), value.size());
}

// A number, omitted at its default.
template <auto Member>
void put(WireBuilder& out, const detail::member_t<Member>& value) {
  using T = detail::member_t<Member>;
  constexpr FieldWire wire = wire_of<Member>;
  if constexpr (detail::LengthDelimitedScalar<T>) {
    put_bytes<Member>(out, std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
  } else if constexpr (detail::is_vector<T>) {
    using V = typename T::value_type;
    if constexpr (detail::Number<V>) {
      if (value.empty()) return;
      std::size_t payload = 0;
      for (const V& item : value) payload += detail::scalar_size<V, wire.form>(item);
      constexpr std::uint32_t key = make_key(wire.number, WireType::LengthDelimited);
      Writer w(out.field_room(wire.number, varint_size(key) + varint_size(payload) + payload));
      w.varint(key);
      w.varint(payload);
      for (const V& item : value) detail::write_scalar<V, wire.form>(w, item);
    } else {
      for (const V& item : value) out.bytes(wire.number, item.data(), item.size());  // each, even when empty
    }
  } else {
    if (detail::is_default(value)) return;
    constexpr std::uint32_t key = make_key(wire.number, detail::scalar_wire<T, wire.form>());
    Writer w(out.field_room(wire.number, varint_size(key) + detail::scalar_size<T, wire.form>(value)));
    w.varint(key);
    detail::write_scalar<T, wire.form>(w, value);
  }
}

// A singular sub-message (written when present, even if empty).
template <auto Member>
void open(WireBuilder& out) {
  out.open(wire_of<Member>.number);
}

}  // namespace velmor::codec
