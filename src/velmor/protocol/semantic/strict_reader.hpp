// Typed reading of provider bodies. Only the members a mapping lists are
// read; for those:
//   * null counts as absent;
//   * a member of another JSON type, or one given twice in its object, spoils
//     the whole body (ok() turns false and stays false);
//   * integers must be JSON integers within the signed 64-bit range (1024.0
//     is not one); numbers accept any JSON number.
// Members that are not listed are never looked at. A mapping reads a whole
// body first and writes the record only when ok() still holds at the end.
//
// Accessors take the object by non-const reference so long texts can be moved
// out of the tree instead of copied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/core/json_value.hpp"

namespace velmor::protocol::semantic {

class StrictReader {
 public:
  bool ok() const noexcept { return ok_; }
  void fail() noexcept { ok_ = false; }

  // The member's value, nullptr when absent; null included. Fails on a
  // repeated member.
  json::Value* raw(json::Value& object, std::string_view key) noexcept;
  // The member's value, nullptr when absent or null.
  json::Value* any(json::Value& object, std::string_view key) noexcept;

  std::string* text(json::Value& object, std::string_view key) noexcept;
  std::optional<std::int64_t> integer(json::Value& object, std::string_view key) noexcept;
  std::optional<double> number(json::Value& object, std::string_view key) noexcept;
  std::optional<bool> flag(json::Value& object, std::string_view key) noexcept;
  json::Array* array(json::Value& object, std::string_view key) noexcept;
  json::Value* object(json::Value& object, std::string_view key) noexcept;

  std::optional<std::string> text_copy(json::Value& object, std::string_view key) {
    if (auto* s = text(object, key)) return std::move(*s);
    return std::nullopt;
  }

 private:
  bool ok_ = true;
};

// Loose reading for generic content items: the last member of that name when
// it has the type asked for, nullptr otherwise. Never fails anything.
std::string* loose_text(json::Value& object, std::string_view key) noexcept;
json::Value* loose_object(json::Value& object, std::string_view key) noexcept;
json::Array* loose_array(json::Value& object, std::string_view key) noexcept;
// The member's text, or "" when missing or not a string (moved out).
std::string loose_text_or_empty(json::Value& object, std::string_view key);
// The member's value (moved out), or null when missing.
json::Value take_or_null(json::Value& object, std::string_view key);

}  // namespace velmor::protocol::semantic
