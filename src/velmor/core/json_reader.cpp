/*
 * Parses one text through detail::parse_dom, which passes the root element to a callback. read
 * copies that root into an owned Value tree.
 */
#include "velmor/core/json_reader.hpp"

#include <optional>

#include "velmor/core/json_dom.hpp"

namespace velmor::json {

Result<Value, ReadError> read(std::string_view text) {
  std::optional<Value> value;
  auto status = detail::parse_dom(
      text,
      [](void* out, simdjson::dom::element root) { static_cast<std::optional<Value>*>(out)->emplace(to_value(root)); },
      &value);
  if (!status) return unexpected(status.error());
  return std::move(*value);
}

// The callback ignores the root, so no tree is built.
bool is_valid(std::string_view text) {
  return detail::parse_dom(
             text, [](void*, simdjson::dom::element) {}, nullptr)
      .has_value();
}

}  // namespace velmor::json
