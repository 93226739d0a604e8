// Direct access to the simdjson document behind json::read, for hot paths
// that look at a few members of many small documents (stream chunks) and do
// not need a json::Value tree. Everything here follows the reader's rules:
// UTF-8 validated, depth bounded by json::kMaxDepth, big integers as doubles,
// and a repeated key keeps its last value (member()).
//
//   bool ok = json::with_dom(text, [&](simdjson::dom::element root) { ... });
//
// The element and everything reached from it are valid only inside the
// callback. A callback may parse other documents (nested with_dom calls each
// get their own parser). Each thread keeps a few parsers sized for documents
// up to 256 KiB; larger documents get a parser of their own, freed after the
// call. Prefer json::read (json_reader.hpp) elsewhere.
#pragma once

#include <simdjson.h>

#include <optional>
#include <string_view>
#include <utility>

#include "velmor/core/json_reader.hpp"
#include "velmor/core/json_value.hpp"

namespace velmor::json {

namespace detail {
using DomCallback = void (*)(void* context, simdjson::dom::element root);
// Parses `text` and calls `callback(context, root)`; the error otherwise.
Status<ReadError> parse_dom(std::string_view text, DomCallback callback, void* context);
}  // namespace detail

// Calls `use(root)` when `text` is one valid JSON document; false otherwise.
template <class Use>
bool with_dom(std::string_view text, Use&& use) {
  auto trampoline = [](void* context, simdjson::dom::element root) { (*static_cast<Use*>(context))(root); };
  return detail::parse_dom(text, trampoline, &use).has_value();
}

// The value of the last member named `key` of an object element; nullopt when
// the element is not an object or has no such member.
std::optional<simdjson::dom::element> member(simdjson::dom::element object, std::string_view key) noexcept;

// The element's string, or nullopt for any other type.
std::optional<std::string_view> string_of(simdjson::dom::element element) noexcept;
// A JSON integer within the signed 64-bit range, or nullopt.
std::optional<std::int64_t> int64_of(simdjson::dom::element element) noexcept;

// A copy of the element as a json::Value tree.
Value to_value(simdjson::dom::element element);

}  // namespace velmor::json
