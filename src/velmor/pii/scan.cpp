#include "velmor/pii/scan.hpp"

#include <string.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "velmor/pii/byte_block.hpp"

namespace velmor::pii::detail {
namespace {

enum : std::uint8_t {
  kDigit = 1 << 0,
  kHex = 1 << 1,
  kWord = 1 << 2,   // ASCII \w
  kLocal = 1 << 3,  // e-mail local part
  kLabel = 1 << 4,  // PEM label: [A-Z ]
};

constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> t{};
  for (std::size_t c = '0'; c <= '9'; ++c) t[c] |= kDigit | kHex | kWord | kLocal;
  for (std::size_t c = 'a'; c <= 'z'; ++c) t[c] |= kWord | kLocal;
  for (std::size_t c = 'A'; c <= 'Z'; ++c) t[c] |= kWord | kLocal | kLabel;
  for (std::size_t c = 'a'; c <= 'f'; ++c) t[c] |= kHex;
  for (std::size_t c = 'A'; c <= 'F'; ++c) t[c] |= kHex;
  t['_'] |= kWord;
  for (const char c : {'.', '_', '%', '+', '-'}) t[static_cast<unsigned char>(c)] |= kLocal;
  t[' '] |= kLabel;
  return t;
}

constexpr std::array<std::uint8_t, 256> kClasses = make_classes();

inline bool has(unsigned char c, std::uint8_t cls) noexcept { return (kClasses[c] & cls) != 0; }

}  // namespace

bool is_email_local(unsigned char c) noexcept { return has(c, kLocal); }

bool email_domain_follows(std::string_view text, std::size_t at) noexcept {
  auto letter = [](unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
  auto domain = [&](unsigned char c) { return c == '.' || c == '-' || has(c, kDigit) || letter(c); };
  const std::size_t n = text.size();
  // A '.' with at least one domain character before it and two letters after it.
  for (std::size_t q = at + 1; q < n && domain(static_cast<unsigned char>(text[q])); ++q) {
    if (text[q] == '.' && q > at + 1 && q + 2 < n && letter(static_cast<unsigned char>(text[q + 1])) &&
        letter(static_cast<unsigned char>(text[q + 2])))
      return true;
  }
  return false;
}

namespace {

// ASCII whitespace as "\s" has it (Unicode mode adds only non-ASCII characters).
bool ascii_space(unsigned char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool bearer_token(unsigned char c) noexcept {
  return has(c, kWord) || c == '.' || c == '~' || c == '+' || c == '/' || c == '-';
}

// False only where "(?i)\bbearer\s+[A-Za-z0-9._~+/-]{16,}" surely fails at the
// "bearer" at `i`. Only ASCII bytes decide: a non-ASCII one may be Unicode
// whitespace, a word character, or a letter that matches a token class
// caselessly (the Kelvin sign, the long s).
bool bearer_may_match(std::string_view text, std::size_t i) noexcept {
  const std::size_t n = text.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  if (i > 0 && has(byte(i - 1), kWord)) return false;
  std::size_t q = i + 6;
  while (q < n && ascii_space(byte(q))) ++q;
  if (q < n && byte(q) >= 0x80) return true;
  // "\s+" can end nowhere else: the token class holds no whitespace.
  if (q == i + 6) return false;
  const std::size_t tokens = q;
  while (q < n && q - tokens < 16 && bearer_token(byte(q))) ++q;
  return q - tokens == 16 || (q < n && byte(q) >= 0x80);
}

}  // namespace

std::size_t next_bearer(std::string_view text, std::size_t pos) noexcept {
  const std::size_t n = text.size();
  auto is_bearer = [&](std::size_t i) {
    for (std::size_t k = 0; k < 6; ++k)
      if ((static_cast<unsigned char>(text[i + k]) | 0x20) != static_cast<unsigned char>("bearer"[k])) return false;
    return bearer_may_match(text, i);
  };
  std::size_t i = pos;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    // Bytes whose value with bit 5 set is 'b' are exactly 'b' and 'B'.
    while (i + 8 <= n) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, 8);
      const std::uint64_t x = (word | (kOnes * 0x20)) ^ (kOnes * 'b');
      std::uint64_t found = (x - kOnes) & ~x & kHigh;
      if (found == 0) {
        i += 8;
        continue;
      }
      const std::size_t b = i + static_cast<std::size_t>(std::countr_zero(found) / 8);
      if (b + 6 <= n && is_bearer(b)) return b;
      i = b + 1;
    }
  }
  for (; i + 6 <= n; ++i)
    if (is_bearer(i)) return i;
  return n;
}

bool Subject::unicode_word(std::size_t char_start) noexcept {
  const MatchOutcome m = match(word_, text_, char_start);
  if (m.failed()) fail(m.rc);
  return m.matched();
}

bool Subject::unicode_word_before(std::size_t i) noexcept {
  std::size_t start = i - 1;
  while (start > 0 && (at(start) & 0xC0) == 0x80) --start;
  return unicode_word(start);
}

namespace {

// Runs of `mask` bits at least 2, 4, 8 long: bit k set when bits k.. are.
struct Runs {
  std::uint64_t one, two, four, eight;
  explicit Runs(std::uint64_t m) noexcept
      : one(m), two(m & (m >> 1)), four(two & (two >> 2)), eight(four & (four >> 4)) {}
};

// The first digit at or after `from` of a chain (digits joined by single
// separators) that spans at least 13 bytes, or the text's size. Only such a
// chain can hold a card match's 13 digits. `from` must not lie inside a chain
// or on a separator that joins one.
std::size_t next_long_chain(std::string_view text, std::size_t from) noexcept {
  PatternScan chains(text, from, [](const ByteBlock& b) -> std::uint64_t {
    const std::uint64_t d = b.digits();
    // Of two neighbouring bytes of a chain, one is a digit.
    const Runs pairs(d | (d >> 1));
    if ((pairs.eight & (pairs.four >> 8)) == 0) return 0;
    const Runs link(d | ((b.equal(' ') | b.equal('-')) & (d >> 1)));
    return link.eight & (link.four >> 8) & (link.one >> 12);
  });
  // The first byte of such a run starts its chain: were the byte before it
  // linked, the run would start there.
  const std::size_t q = chains.next();
  return q < text.size() && !has(static_cast<unsigned char>(text[q]), kDigit) ? q + 1 : q;
}

}  // namespace

namespace {
// Table lookups rather than branches: the digits of a text are not predictable.
constexpr std::uint8_t kTwice[10] = {0, 2, 4, 6, 8, 1, 3, 5, 7, 9};
constexpr std::uint8_t kMod10[19] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8};
}  // namespace

inline void CardScanner::store(std::size_t j, std::size_t position, bool separated, unsigned& sum0, unsigned& sum1) {
  Element& e = elements_[j % kRing];
  e.position = position;
  e.separated = separated;
  const unsigned d = subject_.at(position) - '0';
  const unsigned twice = kTwice[d];
  const bool odd = (j % 2) != 0;
  sum0 = kMod10[sum0 + (odd ? d : twice)];
  sum1 = kMod10[sum1 + (odd ? twice : d)];
  const std::size_t k = (j + 1) % kRing;
  prefix_[0][k] = static_cast<std::uint8_t>(sum0);
  prefix_[1][k] = static_cast<std::uint8_t>(sum1);
  ends_[k] = ends_[k + kRing] = static_cast<std::uint8_t>(odd ? sum0 : sum1);
  links_[j % kRing] = links_[j % kRing + kRing] = separated ? 0x80 : 0;
}

void CardScanner::push(std::size_t position, bool separated) {
  unsigned sum0 = prefix_[0][count_ % kRing];
  unsigned sum1 = prefix_[1][count_ % kRing];
  store(count_, position, separated, sum0, sum1);
  ++count_;
}

std::optional<Span> CardScanner::next() noexcept {
  Subject& s = subject_;
  const std::size_t n = s.size();
  while (true) {
    if (!in_chain_) {
      const std::size_t first = next_long_chain(s.text(), search_);
      if (first >= n) {
        search_ = n;
        return std::nullopt;
      }
      in_chain_ = true;
      ended_ = false;
      count_ = 0;
      cursor_ = 0;
      prefix_[0][0] = prefix_[1][0] = 0;
      ends_[0] = ends_[kRing] = 0;
      push(first, false);
    }
    extend(cursor_);
    if (cursor_ >= count_) {
      // The chain is over: the next one starts after a character that is
      // neither a digit nor a separator followed by one.
      in_chain_ = false;
      search_ = at(count_ - 1).position + 1;
      continue;
    }
    const std::size_t a = cursor_;
    // A start needs a boundary before it: after a separator, or at a chain's
    // first digit when no word character precedes it.
    const bool start = a == 0 ? !s.word_before(at(0).position) : at(a).separated;
    if (s.failed()) return std::nullopt;
    if (!start) {
      ++cursor_;
      continue;
    }
    extend(a + 19);
    // Greedy: the most repetitions (up to 18) whose end is a word boundary.
    const std::size_t longest = std::min(a + 18, count_ - 1);
    std::size_t last = SIZE_MAX;
    for (std::size_t b = longest; b >= a + 12 && b != SIZE_MAX; --b) {
      const bool boundary = b + 1 < count_ ? at(b + 1).separated : !s.word_at(at(b).position + 1);
      if (boundary) {
        last = b;
        break;
      }
    }
    if (s.failed()) return std::nullopt;
    if (last != SIZE_MAX) {
      // The whole match, else its prefixes ending before a separator that
      // still hold 13 digits, longest first.
      // The checksum of a..b compares two prefix sums of the parity of b + 1;
      // the ends b = a + 12 + i are tested at once, byte i of a word each.
      const std::uint8_t from[2] = {prefix_[0][a % kRing], prefix_[1][a % kRing]};
      constexpr std::uint64_t kLow = 0x7F7F7F7F7F7F7F7FULL;
      constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
      const std::size_t e = (a + 13) % kRing;
      std::uint64_t ends = 0;
      std::uint64_t links = 0;
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&ends, ends_ + e, 8);
        std::memcpy(&links, links_ + e, 8);
      } else {
        for (std::size_t i = 0; i < 8; ++i) {
          ends |= std::uint64_t{ends_[e + i]} << (8 * i);
          links |= std::uint64_t{links_[e + i]} << (8 * i);
        }
      }
      const std::uint64_t expected =
          from[(a + 13) % 2] * 0x0001000100010001ULL + from[(a + 14) % 2] * 0x0100010001000100ULL;
      const std::uint64_t diff = ends ^ expected;
      const std::uint64_t equal = ~(((diff & kLow) + kLow) | diff | kLow);
      const std::size_t count = last - a - 11;  // ends a + 12 .. last
      const std::uint64_t in_range = count >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * count)) - 1;
      const std::uint64_t whole = std::uint64_t{0x80} << (8 * (count - 1));
      const std::uint64_t found = equal & (links | whole) & in_range & kHigh;
      if (found != 0) {
        const std::size_t b = a + 12 + static_cast<std::size_t>(63 - std::countl_zero(found)) / 8;
        cursor_ = b + 1;
        return Span{at(a).position, at(b).position + 1};
      }
    }
    ++cursor_;  // a valid number may start later inside the rejected one
  }
}

void CardScanner::extend_chain(std::size_t index) {
  // The chain state lives in locals here: the byte-array stores of `store`
  // would otherwise make the compiler reload every member after each one.
  const std::string_view text = subject_.text();
  const std::size_t n = text.size();
  auto digit = [&](std::size_t i) { return has(static_cast<unsigned char>(text[i]), kDigit); };
  std::size_t j = count_;
  std::size_t q = at(j - 1).position + 1;  // the byte after the last element
  unsigned sum0 = prefix_[0][j % kRing];
  unsigned sum1 = prefix_[1][j % kRing];
  // As far ahead as the rings allow while the cursor's element and prefix
  // sums stay in them: one call then serves the next starts too.
  const std::size_t last = std::max(index, cursor_ + kRing - 2);
  for (; j <= last; ++j) {
    if (q < n && digit(q)) {
      store(j, q, false, sum0, sum1);
      q += 1;
    } else if (q + 1 < n && (text[q] == ' ' || text[q] == '-') && digit(q + 1)) {
      store(j, q + 1, true, sum0, sum1);
      q += 2;
    } else {
      ended_ = true;
      break;
    }
  }
  count_ = j;
}

std::optional<Span> scan_ipv4(Subject& s, std::size_t pos) noexcept {
  const std::size_t n = s.size();
  auto digit_run_end = [&](std::size_t from, std::size_t cap) {
    std::size_t e = from;
    while (e < n && e - from < cap && has(s.at(e), kDigit)) ++e;
    return e;
  };
  // A match starts with a run of one to three digits right before a '.'.
  PatternScan dots(s.text(), pos + 1, [](const ByteBlock& b) -> std::uint64_t {
    const std::uint64_t dot = b.equal('.');
    return dot == 0 ? 0 : dot & (b.digits() << 1);
  });
  for (std::size_t dot = dots.next(); dot < n; dot = dots.next()) {
    std::size_t i = dot;
    while (i > pos && dot - i < 4 && has(s.at(i - 1), kDigit)) --i;
    // "[0-9]{1,3}" must take the whole run: a digit after it matches neither
    // '.' nor a boundary, and a digit before the start leaves no boundary.
    if (i == dot || dot - i > 3 || s.word_before(i)) {
      if (s.failed()) return std::nullopt;
      continue;
    }
    std::size_t end = dot;     // end after `groups` repetitions of "\.[0-9]{1,3}"
    std::size_t previous = 0;  // end after `groups - 1`
    std::size_t groups = 0;
    while (end + 1 < n && s.at(end) == '.' && has(s.at(end + 1), kDigit)) {
      const std::size_t next = digit_run_end(end + 1, 4);
      if (next - (end + 1) > 3) break;  // a run of four or more digits ends no repetition
      previous = end;
      end = next;
      ++groups;
    }
    if (groups >= 3 && !s.word_at(end)) return Span{i, end};
    if (s.failed()) return std::nullopt;
    // One repetition fewer ends before a '.', which is always a boundary.
    if (groups >= 4) return Span{i, previous};
  }
  return std::nullopt;
}

std::optional<Span> scan_ipv6(Subject& s, std::size_t pos) noexcept {
  const std::size_t n = s.size();
  // A match starts with a run of one to four hex digits right before a ':'.
  PatternScan colons(s.text(), pos + 1, [](const ByteBlock& b) -> std::uint64_t {
    const std::uint64_t colon = b.equal(':');
    return colon == 0 ? 0 : colon & (b.hex() << 1);
  });
  for (std::size_t colon = colons.next(); colon < n; colon = colons.next()) {
    std::size_t i = colon;
    while (i > pos && colon - i < 5 && has(s.at(i - 1), kHex)) --i;
    if (i == colon || colon - i > 4 || s.word_before(i)) {
      if (s.failed()) return std::nullopt;
      continue;
    }
    // "(?:[0-9A-Fa-f]{1,4}:)" must take a whole hex run right before a ':'.
    std::size_t q = i;
    std::size_t groups = 0;
    while (true) {
      std::size_t h = 0;
      while (q + h < n && h < 5 && has(s.at(q + h), kHex)) ++h;
      if (h == 0 || h > 4 || q + h >= n || s.at(q + h) != ':') break;
      q += h + 1;
      ++groups;
    }
    if (groups < 2) continue;
    // The tail "[0-9A-Fa-f:]*[0-9A-Fa-f]\b" lies within the run of hex digits
    // and colons; the greedy tail takes the last end that works.
    std::size_t z = q;
    while (z < n && (has(s.at(z), kHex) || s.at(z) == ':')) ++z;
    if (z > q && has(s.at(z - 1), kHex) && !s.word_at(z)) return Span{i, z};
    if (s.failed()) return std::nullopt;
    for (std::size_t e = z - 1; e > q; --e) {
      if (s.at(e) == ':' && has(s.at(e - 1), kHex)) return Span{i, e};
    }
    // With one group fewer the tail ends at that group's last hex digit.
    if (groups >= 3) return Span{i, q - 1};
  }
  return std::nullopt;
}

namespace {

std::optional<Span> search_window(const RawCode* code, Subject& s, std::size_t first, std::size_t last) noexcept {
  const MatchOutcome m = match(code, s.text(), first, last);
  if (m.failed()) s.fail(m.rc);
  if (!m.matched()) return std::nullopt;
  return Span{m.start, m.end};
}

// The leftmost match of `code` at or after `pos`, for a row every match of
// which starts in [a - lead, a - trail] for a position a where `pattern` holds
// and `plausible(a)`.
template <class Pattern, class Plausible>
std::optional<Span> search_near(const RawCode* code, Subject& s, std::size_t pos, std::size_t lead, std::size_t trail,
                                Pattern pattern, Plausible plausible) noexcept {
  const std::size_t n = s.size();
  std::size_t settled = pos;  // no match starts in [pos, settled)
  PatternScan anchors(s.text(), pos, pattern);
  for (std::size_t a = anchors.next(); a < n; a = anchors.next()) {
    if (a < trail || !plausible(a)) continue;
    const std::size_t first = std::max(settled, a >= lead ? a - lead : 0);
    const std::size_t last = a - trail;
    if (first > last) continue;
    settled = last + 1;
    const std::optional<Span> span = search_window(code, s, first, last);
    if (span || s.failed()) return span;
  }
  return std::nullopt;
}

std::uint64_t phone_pattern(const ByteBlock& b) noexcept {
  // The separator before the middle group: "[ .-][0-9]{3}[ .-][0-9]{4}" after a digit or ')'.
  const std::uint64_t d = b.digits();
  const std::uint64_t d3 = d & (d >> 1) & (d >> 2);
  const std::uint64_t groups = (d3 >> 1) & (d3 >> 5) & (d >> 8);
  if (groups == 0) return 0;
  const std::uint64_t sep = b.equal(' ') | b.equal('.') | b.equal('-');
  return ((d | b.equal(')')) << 1) & sep & groups & (sep >> 4);
}

std::uint64_t ssn_pattern(const ByteBlock& b) noexcept {
  // "[0-9]{3}-[0-9]{2}-[0-9]{4}" with no digit on either side.
  const std::uint64_t d = b.digits();
  const std::uint64_t d3 = d & (d >> 1) & (d >> 2);
  const std::uint64_t groups = ~(d << 1) & d3 & (d >> 4) & (d >> 5) & (d3 >> 7) & (d >> 10) & ~(d >> 11);
  if (groups == 0) return 0;
  const std::uint64_t dash = b.equal('-');
  return groups & (dash >> 3) & (dash >> 6);
}

std::uint64_t routing_pattern(const ByteBlock& b) noexcept {
  // A run of exactly nine digits.
  const std::uint64_t d = b.digits();
  const Runs run(d);
  return ~(d << 1) & run.eight & (d >> 8) & ~(d >> 9);
}

std::uint64_t iban_pattern(const ByteBlock& b) noexcept {
  // "[A-Z]{2}[0-9]{2}[A-Z0-9]{11}" with no capital or digit before it.
  const std::uint64_t d = b.digits();
  const std::uint64_t u = b.upper();
  if ((u & (u >> 1) & (d >> 2) & (d >> 3)) == 0) return 0;
  const Runs run(d | u);
  const std::uint64_t eleven = run.eight & (run.two >> 8) & (run.one >> 10);
  return ~(run.one << 1) & u & (u >> 1) & (d >> 2) & (d >> 3) & (eleven >> 4);
}

}  // namespace

std::optional<Span> scan(const PatternRow& row, const RawCode* search, Subject& s, std::size_t pos) noexcept {
  const std::size_t n = s.size();
  // Every row below opens its match, or closes it, with a word character
  // next to a word boundary; an ASCII word character beyond it rules the
  // match out, a non-ASCII one is left to the expression.
  auto boundary_before = [&](std::size_t a) { return a == 0 || !has(s.at(a - 1), kWord); };
  auto boundary_at = [&](std::size_t e) { return e >= n || !has(s.at(e), kWord); };
  switch (row.scan) {
    case ScanKind::ipv4: return scan_ipv4(s, pos);
    case ScanKind::ipv6: return scan_ipv6(s, pos);
    case ScanKind::phone:
      // The match starts three (at "[0-9]{3}") to eight (at "+1 (") bytes before the separator.
      return search_near(search, s, pos, 8, 3, phone_pattern, [](std::size_t) { return true; });
    case ScanKind::ssn:
      return search_near(search, s, pos, 0, 0, ssn_pattern,
                         [&](std::size_t a) { return boundary_before(a) && boundary_at(a + 11); });
    case ScanKind::routing:
      return search_near(search, s, pos, 0, 0, routing_pattern,
                         [&](std::size_t a) { return boundary_before(a) && boundary_at(a + 9); });
    case ScanKind::iban: return search_near(search, s, pos, 0, 0, iban_pattern, boundary_before);
    case ScanKind::prefix: {
      const std::string_view prefix = row.prefix;
      const auto first = static_cast<unsigned char>(prefix[0]);
      const auto second = static_cast<unsigned char>(prefix[1]);
      return search_near(
          search, s, pos, 0, 0,
          [first, second](const ByteBlock& b) -> std::uint64_t {
            const std::uint64_t seconds = b.equal(second) >> 1;
            return seconds == 0 ? 0 : b.equal(first) & seconds;
          },
          [&](std::size_t a) { return s.text().substr(a, prefix.size()) == prefix && boundary_before(a); });
    }
    case ScanKind::regex:
    case ScanKind::email:
    case ScanKind::bearer:
    case ScanKind::card:
    case ScanKind::pem: break;
  }
  return search_window(search, s, pos, kAnyStart);
}

std::size_t pem_search_limit(std::string_view text) noexcept {
  constexpr std::string_view kTail = "PRIVATE KEY-----";
  if (!memmem(text.data(), text.size(), kTail.data(), kTail.size())) return 0;
  std::size_t high = text.size();  // candidates must end at or before `high`
  while (high >= kTail.size()) {
    const std::size_t p = text.rfind(kTail, high - kTail.size());
    if (p == std::string_view::npos) return 0;
    // The label run before "PRIVATE KEY" must open with "END " right after "-----".
    std::size_t r = p;
    while (r > 0 && has(static_cast<unsigned char>(text[r - 1]), kLabel)) --r;
    if (r >= 5 && p - r >= 4 && text.substr(r - 5, 5) == "-----" && text.substr(r, 4) == "END ")
      return p + kTail.size();
    // The label run holds no '-', so an earlier candidate ends at or before r.
    high = r;
  }
  return 0;
}

}  // namespace velmor::pii::detail
