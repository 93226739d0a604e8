/*
 * StrictReader's typed getters all go through any, which goes through raw. raw scans every member,
 * so a repeated key is caught. any drops null. Each getter checks the JSON type and clears ok_ on
 * a mismatch, and ok_ stays cleared from then on. The loose_* functions read through json::member
 * and never touch a reader. The remaining functions turn parsed strings and elements into
 * json::Value for output, preferring JSON text that is already written over building a tree.
 */
#include "velmor/protocol/semantic/strict_reader.hpp"

#include <cstdint>

#include "velmor/core/json_dom.hpp"
#include "velmor/core/json_dom_writer.hpp"

namespace velmor::protocol::semantic {

namespace dom = simdjson::dom;

// A parent that is not an object gives nullopt without failing. The scan does not stop at the
// first match, so {"a":1,"a":2} fails even though the first value alone would be readable.
std::optional<Element> StrictReader::raw(Element parent, std::string_view key) noexcept {
  dom::object members;
  if (parent.get_object().get(members) != simdjson::SUCCESS) return std::nullopt;
  std::optional<Element> found;
  for (dom::key_value_pair pair : members) {
    if (pair.key != key) continue;
    if (found) {
      ok_ = false;
      return std::nullopt;
    }
    found = pair.value;
  }
  return found;
}

std::optional<Element> StrictReader::any(Element parent, std::string_view key) noexcept {
  auto value = raw(parent, key);
  // {"top_p": null} gives nullopt and leaves the reader ok.
  if (!value || value->is_null()) return std::nullopt;
  return value;
}

std::optional<std::string_view> StrictReader::text(Element parent, std::string_view key) noexcept {
  auto value = any(parent, key);
  if (!value) return std::nullopt;
  if (auto s = json::string_of(*value)) return s;
  ok_ = false;
  return std::nullopt;
}

std::optional<std::int64_t> StrictReader::integer(Element parent, std::string_view key) noexcept {
  auto value = any(parent, key);
  if (!value) return std::nullopt;
  // A member that int64_of refuses, a string for instance, fails the reader rather than reading as
  // absent.
  if (auto i = json::int64_of(*value)) return i;
  ok_ = false;
  return std::nullopt;
}

std::optional<double> StrictReader::number(Element parent, std::string_view key) noexcept {
  auto value = any(parent, key);
  if (!value) return std::nullopt;
  double d = 0;
  // is_number admits integers too, so 3 reads as 3.0. A string "3" fails.
  if (value->is_number() && value->get_double().get(d) == simdjson::SUCCESS) return d;
  ok_ = false;
  return std::nullopt;
}

std::optional<bool> StrictReader::flag(Element parent, std::string_view key) noexcept {
  auto value = any(parent, key);
  if (!value) return std::nullopt;
  bool b = false;
  // Only JSON true or false pass; 1 or "true" fail the reader.
  if (value->get_bool().get(b) == simdjson::SUCCESS) return b;
  ok_ = false;
  return std::nullopt;
}

std::optional<dom::array> StrictReader::array(Element parent, std::string_view key) noexcept {
  auto value = any(parent, key);
  if (!value) return std::nullopt;
  dom::array a;
  if (value->get_array().get(a) == simdjson::SUCCESS) return a;
  ok_ = false;
  return std::nullopt;
}

std::optional<Element> StrictReader::object(Element parent, std::string_view key) noexcept {
  auto value = any(parent, key);
  if (!value) return std::nullopt;
  if (value->is_object()) return value;
  ok_ = false;
  return std::nullopt;
}

std::optional<std::string_view> loose_text(Element parent, std::string_view key) noexcept {
  // Loose reads have no reader to fail: a member of the wrong type simply reads as absent.
  auto value = json::member(parent, key);
  return value ? json::string_of(*value) : std::nullopt;
}

std::optional<Element> loose_object(Element parent, std::string_view key) noexcept {
  auto value = json::member(parent, key);
  return value && value->is_object() ? value : std::nullopt;
}

std::optional<dom::array> loose_array(Element parent, std::string_view key) noexcept {
  auto value = json::member(parent, key);
  dom::array a;
  if (!value || value->get_array().get(a) != simdjson::SUCCESS) return std::nullopt;
  return a;
}

std::string loose_text_or_empty(Element parent, std::string_view key) {
  return std::string(loose_text(parent, key).value_or(std::string_view()));
}

std::optional<std::string> loose_text_copy(Element parent, std::string_view key) {
  if (auto s = loose_text(parent, key)) return std::string(*s);
  return std::nullopt;
}

// Below this a string is escaped as fast as its written form is found.
constexpr std::size_t kFindWrittenBytes = 4096;

// Strings under 4096 bytes are always copied as plain text and escaped again when written. A
// longer one whose written token is found is kept as raw JSON text.
json::Value parsed_text_view(std::string_view text, std::string_view lasting) {
  if (text.size() >= kFindWrittenBytes) {
    if (auto token = json::written_string_token(text)) {
      // Elsewhere (a text the reader rewrote before parsing, or no `lasting`
      // given) it is copied.
      const auto at = reinterpret_cast<std::uintptr_t>(token->data());
      const auto begin = reinterpret_cast<std::uintptr_t>(lasting.data());
      // at >= begin is tested first so that at - begin cannot wrap. With a 100-byte lasting at B,
      // a 10-byte token at B+90 is borrowed, but an 11-byte one is copied.
      if (at >= begin && at - begin <= lasting.size() && token->size() <= lasting.size() - (at - begin)) {
        return json::RawJsonView{*token};
      }
      return json::RawJson{std::string(*token)};
    }
  }
  // A long string whose written token is not found also ends up here as plain text.
  return std::string(text);
}

json::Value parsed_text(std::string_view text) { return parsed_text_view(text, {}); }

json::Value copy_value(Element element) {
  json::RawJson copy;
  // If writing fails, to_value builds the value from the element instead.
  if (json::write_element(element, copy.text)) return json::Value(std::move(copy));
  return json::to_value(element);
}

json::Value copy_or_null(Element parent, std::string_view key) {
  // A missing member gives a default json::Value; a present null is copied like any other value.
  auto value = json::member(parent, key);
  return value ? copy_value(*value) : json::Value();
}

}  // namespace velmor::protocol::semantic
