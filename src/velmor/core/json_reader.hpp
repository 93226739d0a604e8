// Reads one JSON text (RFC 8259) into a json::Value tree.
//
// The whole input must be one value, with optional surrounding whitespace and
// nothing else. Invalid UTF-8, invalid syntax and nesting deeper than
// kMaxDepth are all rejected the same way. The reader never throws for
// content (std::bad_alloc aside) and never recurses deeper than kMaxDepth, so
// no input can exhaust the stack. Thread-safe: each thread keeps its own
// parser buffers, and only small ones are kept between calls.
#pragma once

#include <cstddef>
#include <string_view>

#include "velmor/core/json_value.hpp"
#include "velmor/core/result.hpp"

namespace velmor::json {

// Arrays and objects nested deeper than this are rejected.
inline constexpr std::size_t kMaxDepth = 512;

// Bytes past the end of a text that a reader may read, but not interpret,
// when the text is parsed in place (json_dom.hpp: DomReader).
inline constexpr std::size_t kReadPadding = 64;

enum class ReadError : std::uint8_t {
  invalid,  // not one well-formed JSON value in valid UTF-8, or nested too deeply
  memory,   // the parser could not allocate its buffers
};

Result<Value, ReadError> read(std::string_view text);

// Only checks that `text` would read successfully; cheaper than read().
bool is_valid(std::string_view text);

}  // namespace velmor::json
