// Compact JSON writing (RFC 8259), the one form every JSON text of this
// library takes:
//
//   * no insignificant whitespace;
//   * object members in ascending byte order of their keys; a key repeated in
//     an Object is written once, with its last value;
//   * strings as UTF-8, escaping only the quotation mark, the reverse solidus
//     and control characters (U+0000..U+001F); everything else, non-ASCII
//     included, is copied as is;
//   * integers exactly; doubles in the shortest decimal form that reads back
//     to the same double, with ".0" added when that form has neither a
//     fraction nor an exponent, so a double stays a double when read again;
//   * a Type::raw or Type::raw_view value is copied verbatim.
//
// Writing fails only for a double that is not finite, or for a tree nested
// deeper than kMaxWriteDepth (hand-built trees that embed read ones).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/core/bytes.hpp"
#include "velmor/core/json_value.hpp"

namespace velmor::json {

inline constexpr std::size_t kMaxWriteDepth = 1024;

// Appends the JSON text of `value` to `out`. On failure returns false and
// leaves `out` as it was.
[[nodiscard]] bool write(const Value& value, std::string& out);

// The JSON text of `value`, or nullopt when it cannot be written.
std::optional<std::string> to_string(const Value& value);
std::optional<Bytes> to_bytes(const Value& value);

// Appends `text` as a quoted, escaped JSON string. `text` is expected to be
// UTF-8; its bytes are copied unchecked.
void write_string(std::string_view text, std::string& out);

// Whether a text is already in the form above, so that it can be copied
// instead of parsed and written again. Conservative: only texts of strings
// with the short escapes (\" \\ \b \f \n \r \t; never \uXXXX), integers,
// literals, and objects whose keys have no escapes count; a text with other
// numbers is turned away even when the writer would keep it.
//
// `contents` points just past a string token's opening quote: returns its
// closing quote when the token up to there is in the written form, counting
// its escapes in `escapes`; nullptr otherwise, or when `end` comes first.
const char* written_string_end(const char* contents, const char* end, std::size_t& escapes) noexcept;
// The size of `text` written as a string (no quotes) when each byte it
// escapes takes a two-byte escape; those without one (control characters
// written as \u00XX) add four bytes more each to the written size.
std::size_t short_escaped_size(std::string_view text) noexcept;
// True when `text` is one valid JSON text (RFC 8259, valid UTF-8, nested no
// deeper than the reader allows) that write() gives back byte for byte.
bool is_written_form(std::string_view text) noexcept;
// Appends `text` in the written form when it is one valid JSON text that
// only needs whitespace dropped and object members put in key order to be in
// it (strings, numbers and keys as is_written_form takes them, no key
// repeated); false otherwise, with `out` as it was. The text appended is then
// what write() gives for the text read.
[[nodiscard]] bool append_compacted(std::string_view text, std::string& out);

}  // namespace velmor::json
