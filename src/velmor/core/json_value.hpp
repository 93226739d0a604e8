// A JSON value tree, as produced by json::read (json_reader.hpp) and written by
// json::write (json_writer.hpp).
//
//   * Numbers keep their kind: an integer literal that fits a signed 64-bit
//     value is Type::int64, one that fits only an unsigned 64-bit value is
//     Type::uint64, every other number (fraction, exponent, out of range) is a
//     Type::number holding a double. "1024.0" is a double, not an integer.
//   * An Object is the list of its members in source order, repeated keys
//     included. Lookups (find) see the last member with a key, so a repeated
//     key keeps its last value; the writer emits each key once, with its last
//     value, in ascending byte order of keys. count() lets strict readers
//     reject objects that repeat a member they care about.
//   * Strings are UTF-8 (the reader validates its input).
//   * Type::raw holds JSON text that has already been written under the
//     writer's rules (json_dom_writer.hpp); the writer copies it verbatim. It
//     lets a hot path embed a large parsed value without building its tree.
//     The reader never produces it.
//   * Type::raw_view is the same, but borrowed: a view of text that whoever
//     builds the value keeps alive until the value is written (the body a
//     long string was read from), so that it is copied only once, into the
//     written text.
//
// Building values by hand is plain aggregate work:
//
//   json::Object part;
//   part.push_back({"type", "text"});
//   part.push_back({"content", std::move(text)});
//   json::Value v{std::move(part)};
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmor::json {

enum class Type : std::uint8_t { null, boolean, int64, uint64, number, string, array, object, raw, raw_view };

class Value;
struct Member;

// Compact JSON text written by this library's writers.
struct RawJson {
  std::string text;
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

// Compact JSON text as RawJson holds it, borrowed (see the top of this file).
struct RawJsonView {
  std::string_view text;
  friend bool operator==(const RawJsonView& a, const RawJsonView& b) noexcept { return a.text == b.text; }
};

using Array = std::vector<Value>;
using Object = std::vector<Member>;  // source order; repeated keys are kept

class Value {
 public:
  // Constructors are defined below Member: the variant cannot be built while
  // one of its containers holds a still-incomplete type (clang checks eagerly).
  Value() noexcept;                // null
  Value(std::nullptr_t) noexcept;  // NOLINT: implicit by design
  Value(bool b) noexcept;          // NOLINT
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) Value(T i)
  noexcept;  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T u)
  noexcept;                       // NOLINT
  Value(double d) noexcept;       // NOLINT
  Value(std::string s) noexcept;  // NOLINT
  Value(std::string_view s);      // NOLINT
  Value(const char* s);           // NOLINT
  Value(Array a) noexcept;        // NOLINT
  Value(Object o) noexcept;       // NOLINT
  Value(RawJson r) noexcept;      // NOLINT
  Value(RawJsonView r) noexcept;  // NOLINT

  Type type() const noexcept { return static_cast<Type>(data_.index()); }
  bool is_null() const noexcept { return type() == Type::null; }
  // A JSON integer literal of either signedness.
  bool is_integer() const noexcept { return type() == Type::int64 || type() == Type::uint64; }
  // Any JSON number: integer or double.
  bool is_number() const noexcept { return is_integer() || type() == Type::number; }

  // Typed access: a pointer to the payload when the value has that type,
  // nullptr otherwise.
  const bool* as_bool() const noexcept { return std::get_if<bool>(&data_); }
  const std::int64_t* as_int64() const noexcept { return std::get_if<std::int64_t>(&data_); }
  const std::uint64_t* as_uint64() const noexcept { return std::get_if<std::uint64_t>(&data_); }
  const double* as_double() const noexcept { return std::get_if<double>(&data_); }
  const std::string* as_string() const noexcept { return std::get_if<std::string>(&data_); }
  std::string* as_string() noexcept { return std::get_if<std::string>(&data_); }
  const Array* as_array() const noexcept { return std::get_if<Array>(&data_); }
  Array* as_array() noexcept { return std::get_if<Array>(&data_); }
  const Object* as_object() const noexcept { return std::get_if<Object>(&data_); }
  Object* as_object() noexcept { return std::get_if<Object>(&data_); }
  const RawJson* as_raw() const noexcept { return std::get_if<RawJson>(&data_); }
  const RawJsonView* as_raw_view() const noexcept { return std::get_if<RawJsonView>(&data_); }

  // A JSON integer that fits a signed 64-bit value; nullopt for anything else
  // (doubles included, even integral ones).
  std::optional<std::int64_t> to_int64() const noexcept;
  // Any JSON number as a double (integers converted); nullopt for non-numbers.
  std::optional<double> to_double() const noexcept;

  // Object member lookup: the value of the LAST member named `key`, or nullptr
  // when this is not an object or has no such member.
  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept;
  // How many members of this object are named `key` (0 for non-objects).
  std::size_t count(std::string_view key) const noexcept;

  // Structural equality: same types, same payloads, object members in the
  // same order (an int64 1 and a double 1.0 differ).
  friend bool operator==(const Value&, const Value&);

 private:
  // The alternative order matches Type.
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object, RawJson,
               RawJsonView>
      data_;
};

struct Member {
  std::string key;
  Value value;

  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() noexcept = default;
inline Value::Value(std::nullptr_t) noexcept {}
inline Value::Value(bool b) noexcept : data_(b) {}
template <std::signed_integral T>
requires(!std::same_as<T, bool>) Value::Value(T i)
noexcept : data_(static_cast<std::int64_t>(i)) {}
template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) Value::Value(T u)
noexcept : data_(static_cast<std::uint64_t>(u)) {}
inline Value::Value(double d) noexcept : data_(d) {}
inline Value::Value(std::string s) noexcept : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(Array a) noexcept : data_(std::move(a)) {}
inline Value::Value(Object o) noexcept : data_(std::move(o)) {}
inline Value::Value(RawJson r) noexcept : data_(std::move(r)) {}
inline Value::Value(RawJsonView r) noexcept : data_(r) {}

// Replaces the value of every member named `key` by `value` (keeping the first
// one's place and dropping the rest), or appends the member when absent.
void set_member(Object& object, std::string_view key, Value value);

}  // namespace velmor::json
