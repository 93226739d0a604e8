// The built-in redaction table: one regular expression per kind of finding,
// most confirmed by a checksum or range validator, and the masks that replace
// what they find.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::pii {

// The eight categories, in their public order.
inline constexpr std::array<std::string_view, 8> kCategories = {
    "email", "phone_number", "credit_card", "us_ssn", "ip_address", "us_bank_routing", "iban", "secret",
};

enum class Validator : std::uint8_t { none, luhn, ssn, ipv4, ipv6, aba, iban };

// How a row is searched. Every row is searched for exactly the matches its
// expression yields under leftmost-first iteration; the non-regex kinds are
// rewritten scans of rows whose naive search can backtrack across start
// positions or run out of matcher stack on long runs, or that spend most of
// their time on start positions a few byte classes already rule out (see
// scan.hpp).
enum class ScanKind : std::uint8_t {
  regex,    // plain search with the compiled expression
  email,    // anchored at the local part before each '@'
  bearer,   // anchored at each "bearer" (any case)
  card,     // hand-written, equivalent to row 3
  ipv4,     // hand-written, equivalent to row 5
  ipv6,     // hand-written, equivalent to row 6
  pem,      // search bounded by the last end boundary
  phone,    // the expression, near each "[ .-][0-9]{3}[ .-][0-9]{4}" after a digit or ')'
  ssn,      // the expression, at each "[0-9]{3}-[0-9]{2}-[0-9]{4}" not inside a digit run
  routing,  // the expression, at each run of exactly nine digits
  iban,     // the expression, at two capitals, two digits and 11 capitals or digits
  prefix,   // the expression, at each occurrence of the row's literal prefix
};

struct PatternRow {
  std::string_view category;
  std::string_view expression;
  Validator validator;
  std::optional<std::string_view> mask;  // nullopt: the card mask of the matched text
  bool trim;                             // shorten a rejected candidate from the right (card row)
  ScanKind scan;
  std::string_view prefix = {};  // ScanKind::prefix: the text every match begins with
};

// The fifteen rows in their fixed order; findings over the same span keep this order.
extern const std::array<PatternRow, 15> kPatternTable;

// Values of the ASCII digits of `text`, in order, ignoring every other character.
// Calls `sink(int)` per digit.
template <class Sink>
void digits_of(std::string_view text, Sink&& sink) {
  for (const char c : text)
    if (c >= '0' && c <= '9') sink(c - '0');
}

bool luhn_valid(std::string_view text) noexcept;
bool ssn_valid(std::string_view text) noexcept;
bool ipv4_valid(std::string_view text) noexcept;
bool ipv6_valid(std::string_view text) noexcept;
bool aba_valid(std::string_view text) noexcept;
bool iban_valid(std::string_view text) noexcept;

bool validate(Validator validator, std::string_view text) noexcept;

// The replacement text for one finding: the row's fixed mask, or for the card
// row "****-****-****-" followed by the last four digits of the match.
std::string apply(const std::optional<std::string_view>& mask, std::string_view matched);
// The same, appended to `out` without a temporary.
void apply_to(std::string& out, const std::optional<std::string_view>& mask, std::string_view matched);

}  // namespace velmor::pii
