// One description per message drives sizing, encoding and decoding.
//
// A message is a plain struct; its wire form is described once by
// specialising MessageSpec with the message name and a tuple of field
// descriptors in field-number order:
//
//   template <> struct MessageSpec<Status> {
//     static constexpr std::string_view name = "Status";
//     static constexpr auto fields = std::tuple{
//         field<1, &Status::code>("code"),
//         field<2, &Status::message>("message"),
//     };
//   };
//
// The member type decides the protobuf form:
//   std::string                  string (validated UTF-8 on decode)
//   Bytes                        bytes
//   bool, integers, enums        varint (signed values sign-extended to 64 bits);
//                                fixed<N, &M>(...) for fixed32/fixed64, zigzag<N, &M>(...) for sint
//   float, double                fixed 32 / 64 bits
//   std::optional<Msg>           singular message with presence (written when present, even if empty)
//   std::vector<Msg>             repeated message
//   std::vector<std::string|Bytes>  repeated length-delimited
//   std::vector<number>          repeated number, written packed, read packed or not
// Two more descriptors:
//   oneof<&M::value, 1, 2, 3>("value")   a std::variant<std::monostate, A, B, C>
//                                         member whose alternative i has field number Ni
//   map_field<N, &M::entries>("entries") a std::vector<std::pair<K, V>> as a protobuf map
//                                         (a repeated key replaces the earlier value)
//
// Encoding follows proto3: scalars holding their default are not written;
// fields come out in the order of the tuple, which is ascending field number.
// Decoding follows the protobuf merge rules (last scalar wins, repeated fields
// append, messages merge), skips unknown fields, limits nesting to
// kRecursionLimit levels below the top-level message and reports failures
// with the (message, field) path. Entry points: encoded_size, encode_message,
// encode_into, decode_message, merge_message (bottom of this file).
#pragma once

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "velmor/codec/wire.hpp"
#include "velmor/core/bytes.hpp"
#include "velmor/core/result.hpp"

namespace velmor::codec {

template <class T>
struct MessageSpec;

template <class T>
concept Message = requires {
  MessageSpec<T>::name;
  MessageSpec<T>::fields;
};

// How an integer member travels.
enum class IntForm : std::uint8_t { Varint, Fixed, ZigZag };

template <std::uint32_t N, auto Member, IntForm Form = IntForm::Varint>
struct Field {
  static constexpr std::array<std::uint32_t, 1> numbers{N};
  std::string_view name;
};

template <auto Member, std::uint32_t... Numbers>
struct Oneof {
  static constexpr std::array<std::uint32_t, sizeof...(Numbers)> numbers{Numbers...};
  std::string_view name;
};

template <std::uint32_t N, auto Member>
struct MapField {
  static constexpr std::array<std::uint32_t, 1> numbers{N};
  std::string_view name;
};

template <std::uint32_t N, auto Member>
constexpr Field<N, Member> field(std::string_view name) {
  return {name};
}
template <std::uint32_t N, auto Member>
constexpr Field<N, Member, IntForm::Fixed> fixed(std::string_view name) {
  return {name};
}
template <std::uint32_t N, auto Member>
constexpr Field<N, Member, IntForm::ZigZag> zigzag(std::string_view name) {
  return {name};
}
template <auto Member, std::uint32_t... Numbers>
constexpr Oneof<Member, Numbers...> oneof(std::string_view name) {
  return {name};
}
template <std::uint32_t N, auto Member>
constexpr MapField<N, Member> map_field(std::string_view name) {
  return {name};
}

// Sizes of the messages of one encoding, in the order they are met, so each
// sub-message is measured once and its length prefix is known when writing.
class SizeCache {
 public:
  std::size_t open() {
    sizes_.push_back(0);
    return sizes_.size() - 1;
  }
  void close(std::size_t slot, std::size_t size) noexcept { sizes_[slot] = size; }
  std::size_t next() noexcept { return sizes_[cursor_++]; }
  // Reads the sizes again from the first, to write the same message once more.
  void rewind() noexcept { cursor_ = 0; }

 private:
  std::vector<std::size_t> sizes_;
  std::size_t cursor_ = 0;
};

namespace detail {

template <class>
struct MemberPointer;
template <class C, class M>
struct MemberPointer<M C::*> {
  using Owner = C;
  using Type = M;
};
template <auto Member>
using member_t = typename MemberPointer<decltype(Member)>::Type;

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class T>
inline constexpr bool is_vector = false;
template <class T, class A>
inline constexpr bool is_vector<std::vector<T, A>> = !std::same_as<T, std::uint8_t>;  // Bytes is a scalar

template <class T>
concept Integer = (std::integral<T> && !std::same_as<T, bool>) || std::is_enum_v<T>;

template <class T>
concept Number = Integer<T> || std::same_as<T, bool> || std::floating_point<T>;

template <class T>
concept LengthDelimitedScalar = std::same_as<T, std::string> || std::same_as<T, Bytes>;

// ---------------------------------------------------------------- scalars

template <class T, IntForm Form>
constexpr WireType scalar_wire() {
  if constexpr (LengthDelimitedScalar<T>) {
    return WireType::LengthDelimited;
  } else if constexpr (std::same_as<T, float>) {
    return WireType::ThirtyTwoBit;
  } else if constexpr (std::same_as<T, double>) {
    return WireType::SixtyFourBit;
  } else if constexpr (Form == IntForm::Fixed) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "fixed fields are 32 or 64 bits");
    return sizeof(T) == 4 ? WireType::ThirtyTwoBit : WireType::SixtyFourBit;
  } else {
    return WireType::Varint;
  }
}

template <class T>
constexpr std::uint64_t varint_bits(T value) noexcept {
  if constexpr (std::same_as<T, bool>) {
    return value ? 1 : 0;
  } else if constexpr (std::is_enum_v<T>) {
    return varint_bits(static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));  // sign-extended
  } else {
    return static_cast<std::uint64_t>(value);
  }
}

template <class T>
constexpr std::uint64_t zigzag_bits(T value) noexcept {
  const auto wide = static_cast<std::int64_t>(value);
  if constexpr (sizeof(T) == 4) {
    const auto narrow = static_cast<std::int32_t>(wide);
    return static_cast<std::uint32_t>((static_cast<std::uint32_t>(narrow) << 1) ^
                                      static_cast<std::uint32_t>(narrow >> 31));
  } else {
    return (static_cast<std::uint64_t>(wide) << 1) ^ static_cast<std::uint64_t>(wide >> 63);
  }
}

template <class T>
constexpr T from_varint(std::uint64_t bits) noexcept {
  if constexpr (std::same_as<T, bool>) {
    return bits != 0;
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<T>(from_varint<std::underlying_type_t<T>>(bits));
  } else {
    return static_cast<T>(bits);  // truncates like every protobuf runtime
  }
}

template <class T>
constexpr T from_zigzag(std::uint64_t bits) noexcept {
  if constexpr (sizeof(T) == 4) {
    const auto narrow = static_cast<std::uint32_t>(bits);
    return static_cast<T>(static_cast<std::int32_t>((narrow >> 1) ^ (~(narrow & 1) + 1)));
  } else {
    return static_cast<T>(static_cast<std::int64_t>((bits >> 1) ^ (~(bits & 1) + 1)));
  }
}

template <class T>
bool is_default(const T& value) noexcept {
  if constexpr (LengthDelimitedScalar<T>) {
    return value.empty();
  } else {
    return value == T{};  // -0.0 counts as the default, NaN does not
  }
}

template <class T, IntForm Form>
std::size_t scalar_size(const T& value) noexcept {
  constexpr WireType wire = scalar_wire<T, Form>();
  if constexpr (wire == WireType::LengthDelimited) {
    return varint_size(value.size()) + value.size();
  } else if constexpr (wire == WireType::ThirtyTwoBit) {
    return 4;
  } else if constexpr (wire == WireType::SixtyFourBit) {
    return 8;
  } else if constexpr (Form == IntForm::ZigZag) {
    return varint_size(zigzag_bits(value));
  } else {
    return varint_size(varint_bits(value));
  }
}

template <class T, IntForm Form>
void write_scalar(Writer& w, const T& value) noexcept {
  constexpr WireType wire = scalar_wire<T, Form>();
  if constexpr (wire == WireType::LengthDelimited) {
    w.varint(value.size());
    w.raw(value.data(), value.size());
  } else if constexpr (std::same_as<T, float>) {
    w.fixed32(std::bit_cast<std::uint32_t>(value));
  } else if constexpr (std::same_as<T, double>) {
    w.fixed64(std::bit_cast<std::uint64_t>(value));
  } else if constexpr (wire == WireType::ThirtyTwoBit) {
    w.fixed32(static_cast<std::uint32_t>(value));
  } else if constexpr (wire == WireType::SixtyFourBit) {
    w.fixed64(static_cast<std::uint64_t>(value));
  } else if constexpr (Form == IntForm::ZigZag) {
    w.varint(zigzag_bits(value));
  } else {
    w.varint(varint_bits(value));
  }
}

// Reads one value whose wire type the caller has checked.
template <class T, IntForm Form>
bool read_scalar(Reader& r, T& out) {
  constexpr WireType wire = scalar_wire<T, Form>();
  if constexpr (wire == WireType::LengthDelimited) {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    if (!r.bytes(data, size)) return false;
    if constexpr (std::same_as<T, std::string>) {
      if (!valid_utf8(data, size)) return r.fail("invalid string value: data is not UTF-8 encoded");
      out.assign(reinterpret_cast<const char*>(data), size);
    } else {
      out.assign(data, data + size);
    }
    return true;
  } else if constexpr (wire == WireType::ThirtyTwoBit) {
    std::uint32_t bits = 0;
    if (!r.fixed32(bits)) return false;
    if constexpr (std::same_as<T, float>) {
      out = std::bit_cast<float>(bits);
    } else {
      out = static_cast<T>(bits);
    }
    return true;
  } else if constexpr (wire == WireType::SixtyFourBit) {
    std::uint64_t bits = 0;
    if (!r.fixed64(bits)) return false;
    if constexpr (std::same_as<T, double>) {
      out = std::bit_cast<double>(bits);
    } else {
      out = static_cast<T>(bits);
    }
    return true;
  } else {
    std::uint64_t bits = 0;
    if (!r.varint(bits)) return false;
    if constexpr (Form == IntForm::ZigZag) {
      out = from_zigzag<T>(bits);
    } else {
      out = from_varint<T>(bits);
    }
    return true;
  }
}

template <std::uint32_t N, WireType Wire>
struct Key {
  static constexpr std::uint32_t value = make_key(N, Wire);
  static constexpr std::size_t size = varint_size(value);
};

template <std::uint32_t N, WireType Wire>
void write_key(Writer& w) noexcept {
  w.varint(Key<N, Wire>::value);
}

// ---------------------------------------------------------------- messages

template <Message T>
std::size_t measure(const T& message, SizeCache& cache);
template <Message T>
void write_body(const T& message, Writer& w, SizeCache& cache);
template <Message T>
bool merge_body(Reader& r, T& message, const std::uint8_t* limit, int budget);

// A sub-message: length prefix plus body.
template <Message T>
std::size_t nested_size(const T& message, SizeCache& cache) {
  const std::size_t body = measure(message, cache);
  return varint_size(body) + body;
}

template <Message T>
void write_nested(const T& message, Writer& w, SizeCache& cache) {
  w.varint(cache.next());
  write_body(message, w, cache);
}

// What one decoded message costs against the reader's size budget: a fixed
// share for what a caller builds from it (a dictionary, a list slot), plus
// its struct when it is a new element of a repeated field. A singular or
// oneof sub-message lives inside its parent's struct, already paid for.
inline constexpr std::size_t kMessageOverhead = 128;

template <Message T>
bool charge_element(Reader& r) {
  return r.charge(sizeof(T) + kMessageOverhead);
}

inline bool charge_inline(Reader& r) { return r.charge(kMessageOverhead); }

// A repeated scalar or string costs its slot and, in what a caller builds, a
// list slot and often an object of its own; without a charge a packed field
// of one-byte numbers would be an uncounted way to grow.
inline constexpr std::size_t kElementOverhead = 64;

template <class V>
bool charge_scalar_element(Reader& r) {
  return r.charge(sizeof(V) + kElementOverhead);
}

template <Message T>
bool merge_nested(Reader& r, T& message, int budget) {
  if (budget <= 0) return r.fail("recursion limit reached");
  std::size_t length = 0;
  if (!r.length(length)) return false;
  const std::uint8_t* limit = r.position() + length;
  if (!merge_body(r, message, limit, budget - 1)) return false;
  if (r.position() != limit) return r.fail("delimited length exceeded");
  return true;
}

// Size, write and read of one value of a field's element type.
template <class V, IntForm Form>
constexpr WireType element_wire() {
  if constexpr (Message<V>) {
    return WireType::LengthDelimited;
  } else {
    return scalar_wire<V, Form>();
  }
}

template <class V, IntForm Form>
std::size_t element_size(const V& value, SizeCache& cache) {
  if constexpr (Message<V>) {
    return nested_size(value, cache);
  } else {
    return scalar_size<V, Form>(value);
  }
}

template <class V, IntForm Form>
void write_element(Writer& w, const V& value, SizeCache& cache) {
  if constexpr (Message<V>) {
    write_nested(value, w, cache);
  } else {
    write_scalar<V, Form>(w, value);
  }
}

template <class V, IntForm Form>
bool read_element(Reader& r, V& value, int budget) {
  if constexpr (Message<V>) {
    return merge_nested(r, value, budget);
  } else {
    return read_scalar<V, Form>(r, value);
  }
}

template <class V, IntForm Form>
bool check_wire(Reader& r, WireType actual) {
  constexpr WireType expected = element_wire<V, Form>();
  return actual == expected || r.wrong_wire_type(actual, expected);
}

// ---------------------------------------------------------------- plain fields

template <std::uint32_t N, auto Member, IntForm Form, class T>
std::size_t field_size(const Field<N, Member, Form>&, const T& message, SizeCache& cache) {
  using M = member_t<Member>;
  const M& value = message.*Member;
  if constexpr (is_optional<M>) {
    using V = typename M::value_type;
    return value ? Key<N, WireType::LengthDelimited>::size + element_size<V, Form>(*value, cache) : 0;
  } else if constexpr (is_vector<M>) {
    using V = typename M::value_type;
    if constexpr (Number<V>) {
      if (value.empty()) return 0;
      std::size_t payload = 0;
      for (const V& item : value) payload += scalar_size<V, Form>(item);
      return Key<N, WireType::LengthDelimited>::size + varint_size(payload) + payload;
    } else {
      constexpr std::size_t key = Key<N, element_wire<V, Form>()>::size;
      std::size_t total = key * value.size();
      for (const V& item : value) total += element_size<V, Form>(item, cache);
      return total;
    }
  } else {
    return is_default(value) ? 0 : Key<N, scalar_wire<M, Form>()>::size + scalar_size<M, Form>(value);
  }
}

template <std::uint32_t N, auto Member, IntForm Form, class T>
void write_field(const Field<N, Member, Form>&, const T& message, Writer& w, SizeCache& cache) {
  using M = member_t<Member>;
  const M& value = message.*Member;
  if constexpr (is_optional<M>) {
    using V = typename M::value_type;
    if (!value) return;
    write_key<N, WireType::LengthDelimited>(w);
    write_element<V, Form>(w, *value, cache);
  } else if constexpr (is_vector<M>) {
    using V = typename M::value_type;
    if constexpr (Number<V>) {
      if (value.empty()) return;
      std::size_t payload = 0;
      for (const V& item : value) payload += scalar_size<V, Form>(item);
      write_key<N, WireType::LengthDelimited>(w);
      w.varint(payload);
      for (const V& item : value) write_scalar<V, Form>(w, item);
    } else {
      for (const V& item : value) {
        write_key<N, element_wire<V, Form>()>(w);
        write_element<V, Form>(w, item, cache);
      }
    }
  } else {
    if (is_default(value)) return;
    write_key<N, scalar_wire<M, Form>()>(w);
    write_scalar<M, Form>(w, value);
  }
}

template <std::uint32_t N, auto Member, IntForm Form, class T>
bool merge_field(const Field<N, Member, Form>&, T& message, std::uint32_t, WireType wire, Reader& r, int budget) {
  using M = member_t<Member>;
  M& value = message.*Member;
  if constexpr (is_optional<M>) {
    using V = typename M::value_type;
    if (!check_wire<V, Form>(r, wire)) return false;
    if (!value) {
      if constexpr (Message<V>) {
        if (!charge_inline(r)) return false;
      }
      value.emplace();
    }
    return read_element<V, Form>(r, *value, budget);
  } else if constexpr (is_vector<M>) {
    using V = typename M::value_type;
    if constexpr (Number<V>) {
      if (wire == WireType::LengthDelimited) {
        std::size_t length = 0;
        if (!r.length(length)) return false;
        const std::uint8_t* limit = r.position() + length;
        while (r.position() < limit) {
          V item{};
          if (!charge_scalar_element<V>(r) || !read_scalar<V, Form>(r, item)) return false;
          value.push_back(item);
        }
        return r.position() == limit || r.fail("delimited length exceeded");
      }
      if (!check_wire<V, Form>(r, wire) || !charge_scalar_element<V>(r)) return false;
      V item{};
      if (!read_scalar<V, Form>(r, item)) return false;
      value.push_back(item);
      return true;
    } else {
      if (!check_wire<V, Form>(r, wire)) return false;
      if constexpr (Message<V>) {
        if (!charge_element<V>(r)) return false;
      } else {
        if (!charge_scalar_element<V>(r)) return false;
      }
      value.emplace_back();
      return read_element<V, Form>(r, value.back(), budget);
    }
  } else {
    if (!check_wire<M, Form>(r, wire)) return false;
    return read_scalar<M, Form>(r, value);
  }
}

// ---------------------------------------------------------------- oneof

template <auto Member, std::uint32_t... Numbers>
constexpr std::uint32_t oneof_number(std::size_t index) {
  constexpr std::array<std::uint32_t, sizeof...(Numbers)> numbers{Numbers...};
  return numbers[index - 1];
}

template <auto Member, std::uint32_t... Numbers, class T>
std::size_t field_size(const Oneof<Member, Numbers...>&, const T& message, SizeCache& cache) {
  using M = member_t<Member>;
  const M& value = message.*Member;
  std::size_t total = 0;
  // A selected member is written even when it holds its default.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          using V = std::variant_alternative_t<I + 1, M>;
          constexpr std::uint32_t n = oneof_number<Member, Numbers...>(I + 1);
          if (const V* item = std::get_if<I + 1>(&value)) {
            total = Key<n, element_wire<V, IntForm::Varint>()>::size + element_size<V, IntForm::Varint>(*item, cache);
          }
        }(),
        ...);
  }
  (std::make_index_sequence<sizeof...(Numbers)>{});
  return total;
}

template <auto Member, std::uint32_t... Numbers, class T>
void write_field(const Oneof<Member, Numbers...>&, const T& message, Writer& w, SizeCache& cache) {
  using M = member_t<Member>;
  const M& value = message.*Member;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          using V = std::variant_alternative_t<I + 1, M>;
          constexpr std::uint32_t n = oneof_number<Member, Numbers...>(I + 1);
          if (const V* item = std::get_if<I + 1>(&value)) {
            write_key<n, element_wire<V, IntForm::Varint>()>(w);
            write_element<V, IntForm::Varint>(w, *item, cache);
          }
        }(),
        ...);
  }
  (std::make_index_sequence<sizeof...(Numbers)>{});
}

template <auto Member, std::uint32_t... Numbers, class T>
bool merge_field(const Oneof<Member, Numbers...>&, T& message, std::uint32_t number, WireType wire, Reader& r,
                 int budget) {
  using M = member_t<Member>;
  M& value = message.*Member;
  bool ok = false;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((number == oneof_number<Member, Numbers...>(I + 1)
          ? void(ok =
                     [&] {
                       using V = std::variant_alternative_t<I + 1, M>;
                       if (!check_wire<V, IntForm::Varint>(r, wire)) return false;
                       if constexpr (Message<V>) {
                         // The same member again merges; another member is replaced.
                         if (V* current = std::get_if<I + 1>(&value)) return merge_nested(r, *current, budget);
                         if (!charge_inline(r)) return false;
                       }
                       V item{};
                       if (!read_element<V, IntForm::Varint>(r, item, budget)) return false;
                       value.template emplace<I + 1>(std::move(item));
                       return true;
                     }())
          : void()),
     ...);
  }
  (std::make_index_sequence<sizeof...(Numbers)>{});
  return ok;
}

// ---------------------------------------------------------------- map

template <class K, class V>
std::size_t map_entry_size(const std::pair<K, V>& entry) {
  std::size_t size = 0;
  if (!is_default(entry.first))
    size += Key<1, scalar_wire<K, IntForm::Varint>()>::size + scalar_size<K, IntForm::Varint>(entry.first);
  if (!is_default(entry.second))
    size += Key<2, scalar_wire<V, IntForm::Varint>()>::size + scalar_size<V, IntForm::Varint>(entry.second);
  return size;
}

template <std::uint32_t N, auto Member, class T>
std::size_t field_size(const MapField<N, Member>&, const T& message, SizeCache&) {
  std::size_t total = 0;
  for (const auto& entry : message.*Member) {
    const std::size_t body = map_entry_size(entry);
    total += Key<N, WireType::LengthDelimited>::size + varint_size(body) + body;
  }
  return total;
}

template <std::uint32_t N, auto Member, class T>
void write_field(const MapField<N, Member>&, const T& message, Writer& w, SizeCache&) {
  for (const auto& entry : message.*Member) {
    using K = std::remove_cvref_t<decltype(entry.first)>;
    using V = std::remove_cvref_t<decltype(entry.second)>;
    write_key<N, WireType::LengthDelimited>(w);
    w.varint(map_entry_size(entry));
    if (!is_default(entry.first)) {
      write_key<1, scalar_wire<K, IntForm::Varint>()>(w);
      write_scalar<K, IntForm::Varint>(w, entry.first);
    }
    if (!is_default(entry.second)) {
      write_key<2, scalar_wire<V, IntForm::Varint>()>(w);
      write_scalar<V, IntForm::Varint>(w, entry.second);
    }
  }
}

template <std::uint32_t N, auto Member, class T>
bool merge_field(const MapField<N, Member>&, T& message, std::uint32_t, WireType wire, Reader& r, int budget) {
  using M = member_t<Member>;
  using K = typename M::value_type::first_type;
  using V = typename M::value_type::second_type;
  M& entries = message.*Member;
  if (wire != WireType::LengthDelimited) return r.wrong_wire_type(wire, WireType::LengthDelimited);
  if (budget <= 0) return r.fail("recursion limit reached");
  if (!r.charge(sizeof(typename M::value_type) + kMessageOverhead)) return false;
  std::size_t length = 0;
  if (!r.length(length)) return false;
  const std::uint8_t* limit = r.position() + length;
  K key{};
  V val{};
  while (r.position() < limit) {
    std::uint32_t number = 0;
    WireType entry_wire{};
    if (!r.key(number, entry_wire)) return false;
    if (number == 1) {
      if (!check_wire<K, IntForm::Varint>(r, entry_wire) || !read_scalar<K, IntForm::Varint>(r, key)) return false;
    } else if (number == 2) {
      if (!check_wire<V, IntForm::Varint>(r, entry_wire) || !read_scalar<V, IntForm::Varint>(r, val)) return false;
    } else if (!r.skip(number, entry_wire, budget - 1)) {
      return false;
    }
  }
  if (r.position() != limit) return r.fail("delimited length exceeded");
  for (auto& entry : entries) {
    if (entry.first == key) {
      entry.second = std::move(val);
      return true;
    }
  }
  entries.emplace_back(std::move(key), std::move(val));
  return true;
}

// ---------------------------------------------------------------- dispatch

template <class T>
using Fields = std::remove_cvref_t<decltype(MessageSpec<T>::fields)>;

template <class T>
constexpr std::size_t field_count = std::tuple_size_v<Fields<T>>;

template <class T>
constexpr std::uint32_t max_number() {
  std::uint32_t max = 0;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          for (std::uint32_t n : std::tuple_element_t<I, Fields<T>>::numbers) max = n > max ? n : max;
        }(),
        ...);
  }
  (std::make_index_sequence<field_count<T>>{});
  return max;
}

template <class T>
using Merger = bool (*)(Reader&, T&, std::uint32_t, WireType, int);

template <class T, std::size_t I>
bool merge_indexed(Reader& r, T& message, std::uint32_t number, WireType wire, int budget) {
  const auto& descriptor = std::get<I>(MessageSpec<T>::fields);
  if (merge_field(descriptor, message, number, wire, r, budget)) return true;
  r.error().stack.emplace_back(MessageSpec<T>::name, descriptor.name);
  return false;
}

// Field number -> reader of that field; null for numbers the message does not use.
template <class T>
constexpr auto make_dispatch() {
  std::array<Merger<T>, max_number<T>() + 1> table{};
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          for (std::uint32_t n : std::tuple_element_t<I, Fields<T>>::numbers) table[n] = &merge_indexed<T, I>;
        }(),
        ...);
  }
  (std::make_index_sequence<field_count<T>>{});
  return table;
}

template <class T>
inline constexpr auto dispatch_table = make_dispatch<T>();

template <Message T>
std::size_t measure(const T& message, SizeCache& cache) {
  const std::size_t slot = cache.open();
  std::size_t total = 0;
  std::apply([&](const auto&... descriptor) { ((total += field_size(descriptor, message, cache)), ...); },
             MessageSpec<T>::fields);
  cache.close(slot, total);
  return total;
}

template <Message T>
void write_body(const T& message, Writer& w, SizeCache& cache) {
  std::apply([&](const auto&... descriptor) { (write_field(descriptor, message, w, cache), ...); },
             MessageSpec<T>::fields);
}

template <Message T>
bool merge_body(Reader& r, T& message, const std::uint8_t* limit, int budget) {
  constexpr auto& table = dispatch_table<T>;
  while (r.position() < limit) {
    std::uint32_t number = 0;
    WireType wire{};
    if (!r.key(number, wire)) return false;
    const Merger<T> merger = number < table.size() ? table[number] : nullptr;
    if (merger ? !merger(r, message, number, wire, budget) : !r.skip(number, wire, budget)) return false;
  }
  return true;
}

}  // namespace detail

// ---------------------------------------------------------------- entry points

// The serialized length of `message`; fills `cache` for encode_into.
template <Message T>
std::size_t encoded_size(const T& message, SizeCache& cache) {
  return detail::measure(message, cache);
}

// Serializes into `out`, which must hold the size encoded_size returned for
// the same message and cache. Returns the end of the written bytes.
template <Message T>
std::uint8_t* encode_into(const T& message, std::uint8_t* out, SizeCache& cache) {
  Writer w(out);
  cache.next();  // the top-level message's own size
  detail::write_body(message, w, cache);
  return w.position();
}

// Serializes into a buffer allocated once at the exact size.
template <Message T>
Bytes encode_message(const T& message) {
  SizeCache cache;
  Bytes out(encoded_size(message, cache));
  encode_into(message, out.data(), cache);
  return out;
}

// Parses `data` into `message`, merging with what it already holds. The
// sub-messages created are charged against `size_budget` (Reader::charge).
template <Message T>
Status<DecodeError> merge_message(T& message, std::span<const std::uint8_t> data, std::size_t size_budget = SIZE_MAX) {
  Reader r(data.data(), data.size());
  r.set_budget(size_budget);
  if (!detail::merge_body(r, message, data.data() + data.size(), kRecursionLimit)) {
    return unexpected(std::move(r.error()));
  }
  return Ok{};
}

template <Message T>
Result<T, DecodeError> decode_message(std::span<const std::uint8_t> data, std::size_t size_budget = SIZE_MAX) {
  T message{};
  auto merged = merge_message(message, data, size_budget);
  if (!merged) return unexpected(std::move(merged.error()));
  return message;
}

}  // namespace velmor::codec
