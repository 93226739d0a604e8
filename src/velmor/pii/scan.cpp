#include "velmor/pii/scan.hpp"

#include <array>
#include <cstdint>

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
  for (int c = '0'; c <= '9'; ++c) t[c] |= kDigit | kHex | kWord | kLocal;
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kWord | kLocal;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kWord | kLocal | kLabel;
  for (int c = 'a'; c <= 'f'; ++c) t[c] |= kHex;
  for (int c = 'A'; c <= 'F'; ++c) t[c] |= kHex;
  t['_'] |= kWord;
  for (const char c : {'.', '_', '%', '+', '-'}) t[static_cast<unsigned char>(c)] |= kLocal;
  t[' '] |= kLabel;
  return t;
}

constexpr std::array<std::uint8_t, 256> kClasses = make_classes();

inline bool has(unsigned char c, std::uint8_t cls) noexcept { return (kClasses[c] & cls) != 0; }

}  // namespace

bool is_email_local(unsigned char c) noexcept { return has(c, kLocal); }

bool Subject::unicode_word(std::size_t char_start) noexcept {
  const MatchOutcome m = match(word_, text_, char_start);
  if (m.failed()) fail(m.rc);
  return m.matched();
}

bool Subject::word_before(std::size_t i) noexcept {
  if (i == 0) return false;
  const unsigned char c = at(i - 1);
  if (c < 0x80) return has(c, kWord);
  std::size_t start = i - 1;
  while (start > 0 && (at(start) & 0xC0) == 0x80) --start;
  return unicode_word(start);
}

bool Subject::word_at(std::size_t i) noexcept {
  if (i >= text_.size()) return false;
  const unsigned char c = at(i);
  if (c < 0x80) return has(c, kWord);
  return unicode_word(i);
}

std::optional<Span> scan_card(Subject& s, std::size_t pos) noexcept {
  const std::size_t n = s.size();
  std::size_t i = pos;
  while (i < n) {
    if (!has(s.at(i), kDigit)) {
      ++i;
      continue;
    }
    std::size_t run_end = i + 1;
    while (run_end < n && has(s.at(run_end), kDigit)) ++run_end;
    if (!s.word_before(i)) {
      // ends[k]: the end after k repetitions of "[ -]?[0-9]" (each can match one way only).
      std::size_t ends[19];
      ends[0] = i + 1;
      int k = 0;
      std::size_t q = i + 1;
      while (k < 18) {
        if (q < n && has(s.at(q), kDigit)) {
          q += 1;
        } else if (q + 1 < n && (s.at(q) == ' ' || s.at(q) == '-') && has(s.at(q + 1), kDigit)) {
          q += 2;
        } else {
          break;
        }
        ends[++k] = q;
      }
      // Greedy: the most repetitions whose end is a word boundary (a digit precedes it).
      for (int j = k; j >= 12; --j) {
        if (!s.word_at(ends[j])) return Span{i, ends[j]};
      }
      if (s.failed()) return std::nullopt;
    }
    // Inside a digit run a digit precedes every position: no boundary, no start.
    i = run_end;
  }
  return std::nullopt;
}

std::optional<Span> scan_ipv4(Subject& s, std::size_t pos) noexcept {
  const std::size_t n = s.size();
  auto digit_run_end = [&](std::size_t from, std::size_t cap) {
    std::size_t e = from;
    while (e < n && e - from < cap && has(s.at(e), kDigit)) ++e;
    return e;
  };
  std::size_t i = pos;
  while (i < n) {
    if (!has(s.at(i), kDigit)) {
      ++i;
      continue;
    }
    const std::size_t run_end = digit_run_end(i, SIZE_MAX);
    // "[0-9]{1,3}" must take the whole run: a digit after it matches neither
    // '.' nor a boundary.
    if (run_end - i <= 3 && !s.word_before(i)) {
      std::size_t end = run_end;  // end after `groups` repetitions of "\.[0-9]{1,3}"
      std::size_t previous = 0;   // end after `groups - 1`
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
    i = run_end;
  }
  return std::nullopt;
}

std::optional<Span> scan_ipv6(Subject& s, std::size_t pos) noexcept {
  const std::size_t n = s.size();
  std::size_t i = pos;
  while (i < n) {
    if (!has(s.at(i), kHex) || s.word_before(i)) {
      if (s.failed()) return std::nullopt;
      ++i;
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
    if (groups >= 2) {
      // The tail "[0-9A-Fa-f:]*[0-9A-Fa-f]\b" lies within the run of hex
      // digits and colons; the greedy tail takes the last end that works.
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
    ++i;
  }
  return std::nullopt;
}

std::size_t pem_search_limit(std::string_view text) noexcept {
  constexpr std::string_view kTail = "PRIVATE KEY-----";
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
