// Compact writing straight from a simdjson element (json_dom.hpp), for hot
// paths that re-serialise parts of many documents without building a
// json::Value tree first. The text is byte for byte what json::write gives for
// json::to_value(element): sorted keys, a repeated key once with its last
// value, the same string escapes and number forms.
#pragma once

#include <simdjson.h>

#include <string>

namespace velmor::json {

// Appends the element's JSON text to `out`. On failure (which a parsed
// document cannot cause) returns false and leaves `out` as it was.
[[nodiscard]] bool write_element(simdjson::dom::element element, std::string& out);

}  // namespace velmor::json
