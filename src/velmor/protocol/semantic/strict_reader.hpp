// Typed reading of provider bodies, straight from the parsed document (no
// value tree: members a mapping does not list are never copied). Only the
// members a mapping lists are read; for those:
//   * null counts as absent;
//   * a member of another JSON type, or one given twice in its object, spoils
//     the whole body (ok() turns false and stays false);
//   * integers must be JSON integers within the signed 64-bit range (1024.0
//     is not one); numbers accept any JSON number.
// A mapping reads a whole body first and writes the record only when ok()
// still holds at the end.
//
// Loose reading (loose_*) is for generic content items: the last member of
// that name when it has the type asked for, absent otherwise; it never fails.
//
// Elements are valid only inside the json::with_dom callback that produced them.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/core/json_value.hpp"

namespace velmor::protocol::semantic {

using Element = simdjson::dom::element;

class StrictReader {
 public:
  bool ok() const noexcept { return ok_; }
  void fail() noexcept { ok_ = false; }

  // The member's value, null included; nullopt when absent. Fails on a
  // repeated member.
  std::optional<Element> raw(Element parent, std::string_view key) noexcept;
  // The member's value; nullopt when absent or null.
  std::optional<Element> any(Element parent, std::string_view key) noexcept;

  std::optional<std::string_view> text(Element parent, std::string_view key) noexcept;
  std::optional<std::int64_t> integer(Element parent, std::string_view key) noexcept;
  std::optional<double> number(Element parent, std::string_view key) noexcept;
  std::optional<bool> flag(Element parent, std::string_view key) noexcept;
  std::optional<simdjson::dom::array> array(Element parent, std::string_view key) noexcept;
  std::optional<Element> object(Element parent, std::string_view key) noexcept;

  std::optional<std::string> text_copy(Element parent, std::string_view key) {
    if (auto s = text(parent, key)) return std::string(*s);
    return std::nullopt;
  }

 private:
  bool ok_ = true;
};

std::optional<std::string_view> loose_text(Element parent, std::string_view key) noexcept;
std::optional<Element> loose_object(Element parent, std::string_view key) noexcept;
std::optional<simdjson::dom::array> loose_array(Element parent, std::string_view key) noexcept;
// The member's text, or "" when missing or not a string.
std::string loose_text_or_empty(Element parent, std::string_view key);
std::optional<std::string> loose_text_copy(Element parent, std::string_view key);

// A string read from the body, as a value to embed in a part: a long one
// that stands in the body exactly as the writers would write it is taken as
// that text (json::RawJson), so it is copied once and not escaped again.
json::Value parsed_text(std::string_view text);
// As parsed_text, but a long string whose text lies in `lasting` (the body
// being read, which outlives the document) is borrowed from there
// (json::RawJsonView), not copied: the value must be written while `lasting`
// lives.
json::Value parsed_text_view(std::string_view text, std::string_view lasting);

// A copy of a JSON value to embed in a part: already written out in the
// output form (json::RawJson), with no tree built.
json::Value copy_value(Element element);
// A copy of the member's value, or null when the member is missing.
json::Value copy_or_null(Element parent, std::string_view key);

}  // namespace velmor::protocol::semantic
