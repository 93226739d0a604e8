/*
 * Implements Value's number conversions and object lookups, plus set_member. Lookups scan the
 * member list linearly. find searches from the back, so the last repeated key wins, and set_member
 * collapses repeats into the first one's place.
 */
#include "velmor/core/json_value.hpp"

#include <algorithm>
#include <limits>

namespace velmor::json {

std::optional<std::int64_t> Value::to_int64() const noexcept {
  if (const auto* i = as_int64()) return *i;
  if (const auto* u = as_uint64()) {
    // Only uint64 values up to 2^63-1 convert, so 9223372036854775808 gives nullopt.
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(*u);
    }
  }
  return std::nullopt;
}

std::optional<double> Value::to_double() const noexcept {
  if (const auto* d = as_double()) return *d;
  if (const auto* i = as_int64()) return static_cast<double>(*i);
  // Large integers may round, so 2^53+1 becomes 2^53.
  if (const auto* u = as_uint64()) return static_cast<double>(*u);
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const noexcept {
  const auto* object = as_object();
  if (object == nullptr) return nullptr;
  for (auto it = object->rbegin(); it != object->rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

// Reuses the const search, casting back to a pointer into this non-const object.
Value* Value::find(std::string_view key) noexcept { return const_cast<Value*>(std::as_const(*this).find(key)); }

std::size_t Value::count(std::string_view key) const noexcept {
  const auto* object = as_object();
  if (object == nullptr) return 0;
  return static_cast<std::size_t>(
      std::count_if(object->begin(), object->end(), [key](const Member& m) { return m.key == key; }));
}

bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

void set_member(Object& object, std::string_view key, Value value) {
  auto first = std::find_if(object.begin(), object.end(), [key](const Member& m) { return m.key == key; });
  if (first == object.end()) {
    object.push_back({std::string(key), std::move(value)});
    return;
  }
  first->value = std::move(value);
  // Drops the later duplicates, so setting a to 9 in {a:1,b:2,a:3} gives {a:9,b:2}.
  object.erase(std::remove_if(std::next(first), object.end(), [key](const Member& m) { return m.key == key; }),
               object.end());
}

}  // namespace velmor::json
