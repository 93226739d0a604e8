/*
 * Resolves which spelling of a Google member an object uses, and reads it either strictly or
 * loosely. The strict_* functions first resolve the name with name_in, which can fail the shared
 * StrictReader. They then hand that single name to the matching StrictReader call, so a missing
 * member is looked up under its camelCase name. The loose_* functions bypass the reader: they
 * never fail and simply take the camelCase value when it exists.
 */
#include "velmor/protocol/semantic/gemini_members.hpp"

#include "velmor/core/json_dom.hpp"

namespace velmor::protocol::semantic {

// Members whose two spellings are equal skip the double lookup. When both are present, the reader
// is failed but the camelCase name is still returned. For example, only "inline_data" present
// gives "inline_data"; neither present gives "inlineData".
std::string_view name_in(StrictReader& r, Element parent, GeminiMember member) {
  if (member.camel == member.snake) return member.camel;
  const bool camel = r.raw(parent, member.camel).has_value();
  const bool snake = r.raw(parent, member.snake).has_value();
  if (camel && snake) r.fail();
  return snake && !camel ? member.snake : member.camel;
}

std::optional<Element> strict_any(StrictReader& r, Element parent, GeminiMember member) {
  return r.any(parent, name_in(r, parent, member));
}

std::optional<Element> strict_object(StrictReader& r, Element parent, GeminiMember member) {
  return r.object(parent, name_in(r, parent, member));
}

std::optional<std::string> strict_text_copy(StrictReader& r, Element parent, GeminiMember member) {
  return r.text_copy(parent, name_in(r, parent, member));
}

std::optional<std::int64_t> strict_integer(StrictReader& r, Element parent, GeminiMember member) {
  return r.integer(parent, name_in(r, parent, member));
}

// A camelCase member wins even when its value is null or of the wrong type; the snake_case one is
// then never looked at.
std::optional<Element> loose_member(Element parent, GeminiMember member) noexcept {
  if (auto value = json::member(parent, member.camel)) return value;
  return json::member(parent, member.snake);
}

// The first member found must be an object. A non-object camelCase value is not replaced by a
// snake_case one.
std::optional<Element> loose_member_object(Element parent, GeminiMember member) noexcept {
  auto value = loose_member(parent, member);
  if (value && value->is_object()) return value;
  return std::nullopt;
}

std::optional<std::string_view> loose_member_text(Element parent, GeminiMember member) noexcept {
  if (auto value = loose_member(parent, member)) return json::string_of(*value);
  return std::nullopt;
}

}  // namespace velmor::protocol::semantic
