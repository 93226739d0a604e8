#include "velmor/pii/scan.hpp"

#include <string.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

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

std::size_t next_bearer(std::string_view text, std::size_t pos) noexcept {
  const std::size_t n = text.size();
  auto is_bearer = [&](std::size_t i) {
    for (std::size_t k = 0; k < 6; ++k)
      if ((static_cast<unsigned char>(text[i + k]) | 0x20) != static_cast<unsigned char>("bearer"[k])) return false;
    return true;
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

// The first ASCII digit at or after `i`, eight bytes at a time.
std::size_t next_digit(std::string_view text, std::size_t i) noexcept {
  const std::size_t n = text.size();
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    while (i + 8 <= n) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, 8);
      // '0'..'9' become 0..9 after the xor, and only they; then flag bytes below 10.
      const std::uint64_t x = word ^ (kOnes * 0x30);
      const std::uint64_t found = (x - kOnes * 10) & ~x & kHigh;
      if (found != 0) return i + static_cast<std::size_t>(std::countr_zero(found) / 8);
      i += 8;
    }
  }
  while (i < n && !has(static_cast<unsigned char>(text[i]), kDigit)) ++i;
  return i;
}

std::size_t find_byte(std::string_view text, std::size_t from, char byte) noexcept {
  if (from >= text.size()) return text.size();
  const void* found = std::memchr(text.data() + from, byte, text.size() - from);
  return found ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) : text.size();
}

}  // namespace

std::optional<Span> CardScanner::next() noexcept {
  Subject& s = subject_;
  const std::size_t n = s.size();
  while (true) {
    if (!in_chain_) {
      const std::size_t first = next_digit(s.text(), search_);
      if (first >= n) {
        search_ = n;
        return std::nullopt;
      }
      in_chain_ = true;
      ended_ = false;
      count_ = 0;
      cursor_ = 0;
      prefix_[0][0] = prefix_[1][0] = 0;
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
      for (std::size_t b = last; b >= a + 12; --b) {
        if ((b == last || at(b + 1).separated) && luhn(a, b)) {
          cursor_ = b + 1;
          return Span{at(a).position, at(b).position + 1};
        }
      }
    }
    ++cursor_;  // a valid number may start later inside the rejected one
  }
}

void CardScanner::push(std::size_t position, bool separated) {
  const std::size_t j = count_;
  Element& e = elements_[j % kRing];
  e.position = position;
  e.separated = separated;
  const int d = subject_.at(position) - '0';
  const int twice = 2 * d > 9 ? 2 * d - 9 : 2 * d;
  const bool odd = j % 2 == 1;
  prefix_[0][(j + 1) % kRing] = prefix_[0][j % kRing] + (odd ? d : twice);
  prefix_[1][(j + 1) % kRing] = prefix_[1][j % kRing] + (odd ? twice : d);
  ++count_;
}

void CardScanner::extend(std::size_t index) {
  const std::size_t n = subject_.size();
  while (!ended_ && count_ <= index) {
    const std::size_t q = at(count_ - 1).position + 1;
    if (q < n && has(subject_.at(q), kDigit)) {
      push(q, false);
    } else if (q + 1 < n && (subject_.at(q) == ' ' || subject_.at(q) == '-') && has(subject_.at(q + 1), kDigit)) {
      push(q + 1, true);
    } else {
      ended_ = true;
    }
  }
}

bool CardScanner::luhn(std::size_t a, std::size_t b) const noexcept {
  // Digits with b - j odd are doubled: those with j of the parity of b + 1.
  const int parity = static_cast<int>((b + 1) % 2);
  return (prefix_[parity][(b + 1) % kRing] - prefix_[parity][a % kRing]) % 10 == 0;
}

std::optional<Span> scan_ipv4(Subject& s, std::size_t pos) noexcept {
  const std::size_t n = s.size();
  auto digit_run_end = [&](std::size_t from, std::size_t cap) {
    std::size_t e = from;
    while (e < n && e - from < cap && has(s.at(e), kDigit)) ++e;
    return e;
  };
  // A match starts with a run of one to three digits right before a '.'.
  for (std::size_t dot = find_byte(s.text(), pos, '.'); dot < n; dot = find_byte(s.text(), dot + 1, '.')) {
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
  for (std::size_t colon = find_byte(s.text(), pos, ':'); colon < n;
       colon = find_byte(s.text(), colon + 1, ':')) {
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
