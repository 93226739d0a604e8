/*
 * Holds the fifteen-row redaction table, which the engine indexes by position, together with the
 * validators that accept or reject each candidate a row's expression finds and the replacement
 * text for an accepted finding. validate dispatches on a row's Validator, so a row with
 * Validator::none accepts every match. apply_to writes either the row's fixed mask or, for the
 * maskless card row, a mask built from the last digits of the match. Several rows share a
 * category: ip_address has two rows and secret has seven, and rows of one category carry the same
 * mask. The validators look only at the matched text and keep no state.
 */
#include "velmor/pii/patterns.hpp"

namespace velmor::pii {

// Secret prefixes are the vendors' published ones: OpenAI "sk-", AWS long-term
// access key ids "AKIA", GitHub ghp_/gho_/ghu_/ghs_/ghr_, Slack xoxb-/xoxa-/
// xoxp-/xoxr-/xoxs-, Google API keys "AIza".
const std::array<PatternRow, 15> kPatternTable = {{
    {"email", R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})", Validator::none, "[EMAIL]", false, ScanKind::email},
    {"phone_number", R"((?:\+1[ .-]?)?\(?[2-9][0-9]{2}\)?[ .-][0-9]{3}[ .-][0-9]{4}\b)", Validator::none, "[PHONE]",
     false, ScanKind::phone},
    {"credit_card", R"(\b[0-9](?:[ -]?[0-9]){12,18}\b)", Validator::luhn, std::nullopt, true, ScanKind::card},
    {"us_ssn", R"(\b[0-9]{3}-[0-9]{2}-[0-9]{4}\b)", Validator::ssn, "[SSN]", false, ScanKind::ssn},
    {"ip_address", R"(\b[0-9]{1,3}(?:\.[0-9]{1,3}){3,}\b)", Validator::ipv4, "[IP_ADDRESS]", false, ScanKind::ipv4},
    {"ip_address", R"(\b(?:[0-9A-Fa-f]{1,4}:){2,}[0-9A-Fa-f:]*[0-9A-Fa-f]\b)", Validator::ipv6, "[IP_ADDRESS]", false,
     ScanKind::ipv6},
    {"us_bank_routing", R"(\b[0-9]{9}\b)", Validator::aba, "[BANK_ROUTING]", false, ScanKind::routing},
    {"iban", R"(\b[A-Z]{2}[0-9]{2}[A-Z0-9]{11,30}\b)", Validator::iban, "[IBAN]", false, ScanKind::iban},
    {"secret", R"(\bsk-[A-Za-z0-9_-]{16,})", Validator::none, "[SECRET]", false, ScanKind::prefix, "sk-"},
    {"secret", R"(\bAKIA[0-9A-Z]{16}\b)", Validator::none, "[SECRET]", false, ScanKind::prefix, "AKIA"},
    {"secret", R"(\b(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{36}\b)", Validator::none, "[SECRET]", false, ScanKind::prefix,
     "gh"},
    {"secret", R"(\bxox[baprs]-[A-Za-z0-9-]{10,})", Validator::none, "[SECRET]", false, ScanKind::prefix, "xox"},
    {"secret", R"(\bAIza[0-9A-Za-z_-]{35}\b)", Validator::none, "[SECRET]", false, ScanKind::prefix, "AIza"},
    {"secret", R"((?i)\bbearer\s+[A-Za-z0-9._~+/-]{16,}=*)", Validator::none, "[SECRET]", false, ScanKind::bearer},
    {"secret", R"((?s)-----BEGIN [A-Z ]*PRIVATE KEY-----.*?-----END [A-Z ]*PRIVATE KEY-----)", Validator::none,
     "[SECRET]", false, ScanKind::pem},
}};

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool is_hex(char c) noexcept { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// One dotted-quad field: 1 to 3 digits, no leading zero, at most 255.
bool ipv4_field(std::string_view field) noexcept {
  if (field.empty() || field.size() > 3) return false;
  // Rejects "01" and "007" but still accepts a lone "0".
  if (field.size() > 1 && field[0] == '0') return false;
  // At most three digits reach this loop, so value stays at or below 999 and cannot overflow.
  int value = 0;
  for (const char c : field) {
    if (!is_digit(c)) return false;
    value = value * 10 + (c - '0');
  }
  return value <= 255;
}

// Colon-separated hex groups of one side of "::". Counts 16-bit groups into
// `groups`; an embedded dotted quad is allowed as the very last element of the
// address (`last_side`) and counts as two.
bool ipv6_side(std::string_view side, bool last_side, int& groups) noexcept {
  // An empty side comes from "::" at either end of an address, as in "::1" or "1::", and adds no
  // groups.
  if (side.empty()) return true;
  std::size_t begin = 0;
  while (true) {
    const std::size_t colon = side.find(':', begin);
    const std::string_view group =
        side.substr(begin, colon == std::string_view::npos ? side.size() - begin : colon - begin);
    const bool last = colon == std::string_view::npos;
    if (last && last_side && group.find('.') != std::string_view::npos) {
      if (!ipv4_valid(group)) return false;
      groups += 2;
      return true;
    }
    // An empty group comes from a leading or trailing single colon, as in "1:2:", and fails here.
    if (group.empty() || group.size() > 4) return false;
    for (const char c : group)
      if (!is_hex(c)) return false;
    // A ninth group fails as soon as it is counted, before the rest of the side is read.
    if (++groups > 8) return false;
    if (last) return true;
    begin = colon + 1;
  }
}

}  // namespace

bool luhn_valid(std::string_view text) noexcept {
  int count = 0;
  digits_of(text, [&](int) { ++count; });
  // The accepted 13 to 19 digits match the card expression's digit count, and trim_card relies on
  // the lower bound.
  if (count < 13 || count > 19) return false;
  // Walk from the left; a digit is doubled when an odd number of digits follow it.
  int sum = 0;
  int index = 0;
  digits_of(text, [&](int d) {
    // count - 1 - index is the number of digits to the right of this one. Example: for
    // 4111111111111111 the eight doubled digits sum to 8 + 7 × 2 = 22 and the other eight sum to
    // 8, giving 30, which passes.
    const bool doubled = ((count - 1 - index) % 2) == 1;
    ++index;
    if (doubled) {
      d *= 2;
      // Subtracting 9 equals adding the two digits of the doubled value: 7 becomes 14, then 5.
      if (d > 9) d -= 9;
    }
    sum += d;
  });
  return sum % 10 == 0;
}

bool ssn_valid(std::string_view text) noexcept {
  // Only the exact shape ddd-dd-dddd gets this far; number() still rejects a non-digit in any
  // field.
  if (text.size() != 11 || text[3] != '-' || text[6] != '-') return false;
  auto number = [&](std::size_t begin, std::size_t length, int& out) {
    out = 0;
    for (std::size_t i = begin; i < begin + length; ++i) {
      if (!is_digit(text[i])) return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int area = 0;
  int group = 0;
  int serial = 0;
  if (!number(0, 3, area) || !number(4, 2, group) || !number(7, 4, serial)) return false;
  // Example: "666-12-3456", "000-12-3456" and "123-00-4567" fail; "123-45-6789" passes.
  return area >= 1 && area <= 899 && area != 666 && group != 0 && serial != 0;
}

bool ipv4_valid(std::string_view text) noexcept {
  int fields = 0;
  std::size_t begin = 0;
  while (true) {
    const std::size_t dot = text.find('.', begin);
    const std::string_view field =
        text.substr(begin, dot == std::string_view::npos ? text.size() - begin : dot - begin);
    if (!ipv4_field(field)) return false;
    ++fields;
    if (dot == std::string_view::npos) break;
    // The expression allows more than four fields, so "1.2.3.4.5" matches it but fails here at the
    // fifth field.
    if (fields == 4) return false;
    begin = dot + 1;
  }
  return fields == 4;
}

bool ipv6_valid(std::string_view text) noexcept {
  const std::size_t gap = text.find("::");
  int groups = 0;
  if (gap == std::string_view::npos) {
    // Without "::" the address must spell out exactly eight groups, with an embedded dotted quad
    // counting as two.
    return ipv6_side(text, true, groups) && groups == 8;
  }
  const std::string_view head = text.substr(0, gap);
  const std::string_view tail = text.substr(gap + 2);
  // A second "::" fails. Example: "1:2:3:4::5:6:7:8" has one "::" but eight explicit groups, so
  // the check below rejects it, while "1::" counts one group and passes.
  if (tail.find("::") != std::string_view::npos) return false;
  // An embedded dotted quad can only close the address, never precede "::".
  if (!ipv6_side(head, false, groups) || !ipv6_side(tail, true, groups)) return false;
  // "::" stands for at least one group of zeros.
  return groups <= 7;
}

bool aba_valid(std::string_view text) noexcept {
  if (text.size() != 9) return false;
  int d[9];
  bool all_zero = true;
  for (int i = 0; i < 9; ++i) {
    if (!is_digit(text[static_cast<std::size_t>(i)])) return false;
    d[i] = text[static_cast<std::size_t>(i)] - '0';
    all_zero = all_zero && d[i] == 0;
  }
  // An all-zero number would pass the checksum with sum 0, so it is rejected first.
  if (all_zero) return false;
  // Weights 3, 7, 1 repeat across the nine digits. Example: 123456780 gives 3 × 12 + 7 × 15 + 9 =
  // 150, which passes.
  const int sum = 3 * (d[0] + d[3] + d[6]) + 7 * (d[1] + d[4] + d[7]) + (d[2] + d[5] + d[8]);
  return sum % 10 == 0;
}

bool iban_valid(std::string_view text) noexcept {
  // Fewer than four characters leave nothing to rearrange, so such text is rejected.
  if (text.size() < 4) return false;
  // ISO 7064 MOD 97-10 over the rearranged text, folded digit by digit.
  int remainder = 0;
  // The remainder stays below 97, so remainder × 100 + 35 never exceeds 9735 and an int cannot
  // overflow. Letters count as two digits, 'A' as 10 through 'Z' as 35, and a lowercase letter or
  // any other character rejects the text.
  auto feed = [&](char c) {
    if (is_digit(c)) {
      remainder = (remainder * 10 + (c - '0')) % 97;
      return true;
    }
    if (c >= 'A' && c <= 'Z') {
      remainder = (remainder * 100 + (c - 'A' + 10)) % 97;
      return true;
    }
    return false;
  };
  // The country code and check digits (the first four characters) are fed after the rest, which is
  // the rearrangement MOD 97-10 uses.
  for (std::size_t i = 4; i < text.size(); ++i)
    if (!feed(text[i])) return false;
  for (std::size_t i = 0; i < 4; ++i)
    if (!feed(text[i])) return false;
  return remainder == 1;
}

bool validate(Validator validator, std::string_view text) noexcept {
  switch (validator) {
    case Validator::none: return true;
    case Validator::luhn: return luhn_valid(text);
    case Validator::ssn: return ssn_valid(text);
    case Validator::ipv4: return ipv4_valid(text);
    case Validator::ipv6: return ipv6_valid(text);
    case Validator::aba: return aba_valid(text);
    case Validator::iban: return iban_valid(text);
  }
  // Reached only for a value outside the listed enumerators, which is rejected.
  return false;
}

void apply_to(std::string& out, const std::optional<std::string_view>& mask, std::string_view matched) {
  if (mask) {
    out.append(*mask);
    return;
  }
  char last[4];
  std::size_t kept = 0;
  // Scans from the end and fills last right-aligned, so separators are skipped and the digits keep
  // their order. Example: "4111-1111-1111-1234" becomes "****-****-****-1234".
  for (std::size_t i = matched.size(); i > 0 && kept < 4; --i)
    if (is_digit(matched[i - 1])) last[3 - kept++] = matched[i - 1];
  out.append("****-****-****-");
  // With fewer than four digits in the match, only those are appended after the fixed prefix.
  out.append(last + (4 - kept), kept);
}

std::string apply(const std::optional<std::string_view>& mask, std::string_view matched) {
  std::string out;
  apply_to(out, mask, matched);
  return out;
}

}  // namespace velmor::pii
