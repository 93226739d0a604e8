// Compact writing straight from a simdjson element (json_dom.hpp), for hot
// paths that re-serialise parts of many documents without building a
// json::Value tree first. The text is byte for byte what json::write gives for
// json::to_value(element): sorted keys, a repeated key once with its last
// value, the same string escapes and number forms.
//
// A run of elements (the members of many stream lines) is cheaper through one
// DomWriter, which keeps its buffers from text to text:
//
//   json::DomWriter writer;
//   for (...) if (auto text = writer.write(element)) use(*text);
#pragma once

#include <simdjson.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/core/json_writer_buffer.hpp"

namespace velmor::json {

class DomWriter {
 public:
  // The element's JSON text, valid until the next call; nullopt on failure
  // (which a parsed document cannot cause).
  std::optional<std::string_view> write(simdjson::dom::element element);

  // Drops buffers that have grown past `bytes` (after an unusually large text).
  void shrink_above(std::size_t bytes) noexcept;

  struct Member {
    std::string_view key;
    simdjson::dom::element value;
  };

 private:
  WriteBuffer out_;
  std::vector<Member> members_;  // of every object being written, innermost last
};

// Appends the element's JSON text to `out`. On failure (which a parsed
// document cannot cause) returns false and leaves `out` as it was.
[[nodiscard]] bool write_element(simdjson::dom::element element, std::string& out);

}  // namespace velmor::json
