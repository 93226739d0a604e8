// Rewritten scans for the rows whose plain regex search is not linear, and
// for the card row, whose rejected starts dominate on digit-heavy text.
//
// A backtracking search retries every start position; where an attempt can
// run over a long stretch of text and then fail, a text of such stretches
// costs quadratic time, and a greedy group repeated over a long run needs
// matcher stack in proportion to the run. Each scan below returns exactly the
// leftmost-first match its row's expression would return from the same
// search position (the tests hold them to the expression on generated texts),
// while touching each character a bounded number of times:
//
//  - email (row 1): every match holds an '@' and its local part is the run of
//    local-part characters right before it, so all starts inside that run
//    succeed or fail together. Whether the domain after the '@' can match is
//    read off its run of domain characters; only then does one anchored
//    attempt find the match (so the matcher never hunts for a '.' that is
//    not there).
//  - bearer (row 14): a match starts with "bearer" in any case; an anchored
//    attempt is made at each such word. (The interpreter's own search for a
//    first character of either case rescans the text when one case is
//    absent.)
//  - card (row 3): each repetition of "(?:[ -]?[0-9])" can match one way only,
//    so the match is the longest run of up to 18 repetitions, shortened to the
//    first end (from the longest down to 12 repetitions) at a word boundary.
//    Every checksum the row's trimming may need comes from running sums over
//    the digits, shared by the starts of one run of digits and separators.
//  - IPv4 (row 5) and IPv6 (row 6): the groups are forced (each must take a
//    whole run of digits or hex digits), so the match end follows from the
//    run structure; attempts that fail are bounded, successes consume text.
//    A match starts right before the first '.' (':'), which is where the
//    search for candidates looks.
//  - PEM (row 15): the lazy body runs to the first end boundary; searching
//    only up to the end of the last end boundary in the text changes no match
//    and keeps a header without an end from scanning the rest of the text.
//
// The other rows have linear searches, but the matcher's own search for a
// start costs several instructions per byte of text, on every row. Each of
// those rows holds a short pattern of byte classes at a fixed distance from
// where a match starts (phone, row 2: "[ .-][0-9]{3}[ .-][0-9]{4}" after a
// digit or ')', three to eight bytes in; SSN, row 4, and routing numbers,
// row 7: their digit groups, not inside a longer digit run; IBAN, row 8: two
// capitals, two digits, eleven capitals or digits; secrets, rows 9 to 13:
// their literal prefix). The pattern is looked for 48 positions at a time
// (byte_block.hpp), and the expression is only asked for a match starting in
// the few positions each occurrence leaves possible, so what it matches is
// unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "velmor/pii/matcher.hpp"
#include "velmor/pii/patterns.hpp"

namespace velmor::pii::detail {

struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
};

// The text under scan, with the Unicode-aware word test that word boundaries
// use. ASCII is classified directly; a non-ASCII neighbour is classified by
// the expression engine itself (`word` is "\w", anchored), so boundaries agree
// with the compiled rows. A matcher failure is sticky: the scan returns no
// match and `failed()` reports it.
class Subject {
 public:
  Subject(std::string_view text, const RawCode* word) noexcept : text_(text), word_(word) {}

  std::string_view text() const noexcept { return text_; }
  std::size_t size() const noexcept { return text_.size(); }
  unsigned char at(std::size_t i) const noexcept { return static_cast<unsigned char>(text_[i]); }

  // Whether the character ending at byte `i` / starting at byte `i` is a word character.
  bool word_before(std::size_t i) noexcept {
    if (i == 0) return false;
    const unsigned char c = at(i - 1);
    return c < 0x80 ? ascii_word(c) : unicode_word_before(i);
  }
  bool word_at(std::size_t i) noexcept {
    if (i >= text_.size()) return false;
    const unsigned char c = at(i);
    return c < 0x80 ? ascii_word(c) : unicode_word(i);
  }

  bool failed() const noexcept { return error_ != 0; }
  int error() const noexcept { return error_; }
  void fail(int rc) noexcept {
    if (error_ == 0) error_ = rc;
  }

 private:
  static bool ascii_word(unsigned char c) noexcept {
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
  }
  bool unicode_word(std::size_t char_start) noexcept;
  bool unicode_word_before(std::size_t i) noexcept;

  std::string_view text_;
  const RawCode* word_;
  int error_ = 0;
};

// The local part characters of row 1: [A-Za-z0-9._%+-].
bool is_email_local(unsigned char c) noexcept;

// Whether "[A-Za-z0-9.-]+\.[A-Za-z]{2,}" matches right after the '@' at `at`.
bool email_domain_follows(std::string_view text, std::size_t at) noexcept;

// The first position at or after `pos` holding "bearer" in any case where
// row 14 may match: one where its ASCII neighbours already rule the match out
// (a word character before it; no whitespace and 16 token characters after
// it) is passed over.
std::size_t next_bearer(std::string_view text, std::size_t pos) noexcept;

// The card row's findings in order, with its checksum and trimming applied.
//
// Digits joined by single separators form a chain; the repetitions of a match
// are consecutive chain elements, and a match can start only at the chain's
// first digit or after a separator. The scanner keeps a window of the
// current chain (positions and two running checksum sums, one per parity of
// the doubled digits), so each start costs a bounded number of steps and a
// rejected start, whose search resumes one character later, reuses the window.
class CardScanner {
 public:
  explicit CardScanner(Subject& subject) noexcept : subject_(subject) {}

  std::optional<Span> next() noexcept;

 private:
  static constexpr std::size_t kRing = 32;  // holds a start's 20 elements and their prefix sums

  struct Element {
    std::size_t position = 0;  // of the digit
    bool separated = false;    // a separator precedes it within the chain
  };

  const Element& at(std::size_t index) const noexcept { return elements_[index % kRing]; }
  void push(std::size_t position, bool separated);
  // Element `j` and the running checksum sums (updated) after it.
  void store(std::size_t j, std::size_t position, bool separated, unsigned& sum0, unsigned& sum1);
  // Materialise elements up to `index` unless the chain ends first.
  void extend(std::size_t index) {
    if (!ended_ && count_ <= index) extend_chain(index);
  }
  void extend_chain(std::size_t index);

  Subject& subject_;
  std::size_t search_ = 0;  // where the next chain is looked for
  bool in_chain_ = false;
  bool ended_ = false;      // the chain has no element `count_`
  std::size_t count_ = 0;   // elements materialised so far
  std::size_t cursor_ = 0;  // the next element to try as a start
  Element elements_[kRing];
  std::uint8_t prefix_[2][kRing] = {};  // prefix_[p][k % kRing]: checksum mod 10 of elements [0, k) doubling parity p
  // Per k, twice over so that eight in a row can be read at any k % kRing:
  // prefix_[k % 2][k % kRing], which a checksum of elements ending before k
  // compares, and 0x80 when element k follows a separator.
  std::uint8_t ends_[2 * kRing] = {};
  std::uint8_t links_[2 * kRing] = {};
};
std::optional<Span> scan_ipv4(Subject& subject, std::size_t pos) noexcept;
std::optional<Span> scan_ipv6(Subject& subject, std::size_t pos) noexcept;

// The leftmost match at or after `pos` of a row of kind ipv4, ipv6, phone,
// ssn, routing, iban or prefix; `search` is the row's unanchored code.
std::optional<Span> scan(const PatternRow& row, const RawCode* search, Subject& subject, std::size_t pos) noexcept;

// The end of the last "-----END <label>PRIVATE KEY-----" boundary in `text`
// (label: [A-Z ]*), or 0 when there is none.
std::size_t pem_search_limit(std::string_view text) noexcept;

}  // namespace velmor::pii::detail
