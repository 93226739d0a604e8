/*
 * Builds a redaction engine from the pattern table, finds each enabled row's matches in one text
 * and masks them, and caches engines per set of disabled categories. create compiles each enabled
 * row once: a search code for every row, an anchored code for the email and bearer scans, and one
 * shared anchored \w code for the other rewritten scans. The engine does not change after create
 * and is handed out as a shared_ptr to const. mask_text calls find, which checks UTF-8, runs
 * scan_row per row in table order and sorts the combined findings; assemble then replaces them
 * left to right. engine_for turns the disabled list into a key and reuses a successfully built
 * engine for every later request with the same key.
 */
#include "velmor/pii/engine.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "velmor/core/debug_quote.hpp"
#include "velmor/pii/scan.hpp"

namespace velmor::pii {

// One enabled table row: its table index (the value each Finding carries), a pointer into
// kPatternTable and its compiled codes. anchored stays empty unless the row is an email or bearer
// scan outside plain search.
struct PiiEngine::Compiled {
  std::uint8_t index = 0;
  const PatternRow* row = nullptr;
  detail::Code search;
  detail::Code anchored;  // the attempts of the email and bearer scans
};

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool is_category(std::string_view name) noexcept {
  return std::find(kCategories.begin(), kCategories.end(), name) != kCategories.end();
}

// Error for a failed match, naming the row's category; rc is the negative matcher code, turned
// into the matcher's own text.
MaskError match_failure(const PatternRow& row, int rc) {
  return MaskError{"matching " + std::string(row.category) + " failed: " + detail::error_text(rc)};
}

// The longest prefix of a rejected card candidate that ends on a digit before
// a separator, holds at least 13 digits and passes the checksum.
std::optional<std::size_t> trim_card(std::string_view text, std::size_t start, std::size_t end) {
  int total = 0;
  // total counts every digit of the candidate, so total - right below is the digit count of the
  // prefix [start, e).
  for (std::size_t i = start; i < end; ++i) total += is_digit(text[i]) ? 1 : 0;
  int right = 0;  // digits in [e, end)
  // Walks right to left, so the first prefix that passes is the longest one. Example: for the
  // rejected "4111 1111 1111 1111 5", the space before the 5 gives right = 1 and a 16-digit prefix
  // that passes Luhn, so that space's offset is returned and the finding ends just before it.
  for (std::size_t e = end - 1; e > start + 1; --e) {
    if (is_digit(text[e])) {
      ++right;
      continue;
    }
    if (!is_digit(text[e - 1])) continue;
    // Prefixes further left hold no more digits, so once this one has fewer than 13 none of them
    // can pass.
    if (total - right < 13) return std::nullopt;
    if (luhn_valid(text.substr(start, e - start))) return e;
  }
  return std::nullopt;
}

}  // namespace

std::string PiiError::message() const {
  if (kind == Kind::unknown_category) {
    std::string known;
    for (const std::string_view category : kCategories) {
      if (!known.empty()) known.append(", ");
      known.append(category);
    }
    return "unknown PII category: " + debug_quote(name) + " (known: " + known + ")";
  }
  return "invalid builtin pattern for category " + name + ": " + detail;
}

PiiEngine::PiiEngine() = default;
PiiEngine::~PiiEngine() = default;

Result<std::shared_ptr<const PiiEngine>, PiiError> PiiEngine::create(std::span<const std::string> disabled,
                                                                     EngineOptions options) {
  // Every name is checked before anything is compiled, so one unknown name fails the whole call
  // and no engine is built.
  for (const std::string& name : disabled) {
    if (!is_category(name)) return unexpected(PiiError{PiiError::Kind::unknown_category, name, {}});
  }
  // Built with new rather than make_shared, because the constructor is private.
  std::shared_ptr<PiiEngine> engine(new PiiEngine());
  engine->plain_search_ = options.plain_search;
  auto refused = [](const PatternRow& row, std::string error) {
    return PiiError{PiiError::Kind::invalid_pattern, std::string(row.category), std::move(error)};
  };
  for (std::size_t i = 0; i < kPatternTable.size(); ++i) {
    const PatternRow& row = kPatternTable[i];
    // A category disables all of its rows: "secret" skips seven rows and "ip_address" skips two.
    if (std::find(disabled.begin(), disabled.end(), row.category) != disabled.end()) continue;
    Compiled compiled;
    // The table has fifteen rows, so the index fits the byte a Finding stores.
    compiled.index = static_cast<std::uint8_t>(i);
    compiled.row = &row;
    // The unanchored search code is built for every row, because plain search and the default
    // branch of scan_row both use it.
    auto search = detail::compile(row.expression, false, options.jit);
    if (!search) return unexpected(refused(row, std::move(search.error())));
    compiled.search = std::move(*search);
    const bool rewritten = !options.plain_search && row.scan != ScanKind::regex && row.scan != ScanKind::pem;
    if (!options.plain_search && (row.scan == ScanKind::email || row.scan == ScanKind::bearer)) {
      auto anchored = detail::compile(row.expression, true, options.jit);
      if (!anchored) return unexpected(refused(row, std::move(anchored.error())));
      compiled.anchored = std::move(*anchored);
    }
    // The \w code is compiled once, by the first row that needs it, and reaches the card, ipv4,
    // ipv6, phone, ssn, routing, iban and prefix scans through Subject; under plain search it
    // stays null.
    if (rewritten && row.scan != ScanKind::email && row.scan != ScanKind::bearer && !engine->word_) {
      auto word = detail::compile(R"(\w)", true, options.jit);
      if (!word) return unexpected(refused(row, std::move(word.error())));
      engine->word_ = std::move(*word);
    }
    engine->rows_.push_back(std::move(compiled));
  }
  return std::shared_ptr<const PiiEngine>(std::move(engine));
}

std::vector<std::uint8_t> PiiEngine::rows() const {
  std::vector<std::uint8_t> out;
  for (const Compiled& row : rows_) out.push_back(row.index);
  return out;
}

Status<MaskError> PiiEngine::scan_row(const Compiled& compiled, std::string_view text,
                                      std::vector<Finding>& out) const {
  const PatternRow& row = *compiled.row;
  // Plain search turns every row into a regex search, so the card scanner and the rewritten scans
  // below are bypassed.
  const ScanKind kind = plain_search_ ? ScanKind::regex : row.scan;
  std::string_view haystack = text;
  // A PEM row only searches text up to pem_search_limit, so its match can neither start nor end
  // beyond that point; every other kind searches the whole text.
  if (kind == ScanKind::pem) haystack = text.substr(0, detail::pem_search_limit(text));
  detail::Subject subject(text, word_.get());
  // Card findings come straight from the scanner and skip the validate and trim steps of the loop
  // below.
  if (kind == ScanKind::card) {
    detail::CardScanner cards(subject);
    while (const auto finding = cards.next()) out.push_back(Finding{finding->start, finding->end, compiled.index});
    if (subject.failed()) return unexpected(match_failure(row, subject.error()));
    return Ok{};
  }

  // The leftmost match at or after `pos`, as the row's expression finds it.
  auto next = [&](std::size_t pos) -> Result<std::optional<detail::Span>, MaskError> {
    switch (kind) {
      case ScanKind::regex:
      case ScanKind::pem: {
        const detail::MatchOutcome m = detail::match(compiled.search.get(), haystack, pos);
        if (m.failed()) return unexpected(match_failure(row, m.rc));
        if (!m.matched()) return std::optional<detail::Span>{};
        return std::optional<detail::Span>{detail::Span{m.start, m.end}};
      }
      case ScanKind::email: {
        // Each '@' with a domain after it is tried from the start of the run of local-part
        // characters before it, but never before pos, so a match cannot reach into text an earlier
        // finding consumed. An '@' with no such character, or an anchored miss, moves the search
        // past that '@'.
        while (pos < text.size()) {
          const void* found = std::memchr(text.data() + pos, '@', text.size() - pos);
          if (!found) break;
          const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
          if (detail::email_domain_follows(text, at)) {
            std::size_t local = at;
            while (local > pos && detail::is_email_local(static_cast<unsigned char>(text[local - 1]))) --local;
            if (local < at) {
              const detail::MatchOutcome m = detail::match(compiled.anchored.get(), text, local);
              if (m.failed()) return unexpected(match_failure(row, m.rc));
              if (m.matched()) return std::optional<detail::Span>{detail::Span{m.start, m.end}};
            }
          }
          pos = at + 1;
        }
        return std::optional<detail::Span>{};
      }
      case ScanKind::bearer: {
        // Each position from next_bearer gets one anchored attempt, and the first that matches is
        // returned.
        for (std::size_t at = detail::next_bearer(text, pos); at < text.size();
             at = detail::next_bearer(text, at + 1)) {
          const detail::MatchOutcome m = detail::match(compiled.anchored.get(), text, at);
          if (m.failed()) return unexpected(match_failure(row, m.rc));
          if (m.matched()) return std::optional<detail::Span>{detail::Span{m.start, m.end}};
        }
        return std::optional<detail::Span>{};
      }
      case ScanKind::card:  // handled above
      default: {
        // The remaining rewritten kinds go through detail::scan, which reports a matcher error
        // through the subject rather than through its return value.
        std::optional<detail::Span> span = detail::scan(row, compiled.search.get(), subject, pos);
        if (subject.failed()) return unexpected(match_failure(row, subject.error()));
        return span;
      }
    }
    return std::optional<detail::Span>{};
  };

  std::size_t pos = 0;
  while (pos < haystack.size()) {
    auto hit = next(pos);
    if (!hit) return unexpected(std::move(hit.error()));
    if (!*hit) break;
    const detail::Span span = **hit;
    if (span.end <= span.start) {
      // No row matches the empty text; step over one character should one ever do.
      pos = span.start + 1;
      while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
      continue;
    }
    const std::string_view matched = text.substr(span.start, span.end - span.start);
    if (validate(row.validator, matched)) {
      out.push_back(Finding{span.start, span.end, compiled.index});
      // Findings of one row never overlap, because the search resumes at the end of each accepted
      // one.
      pos = span.end;
    } else if (!row.trim) {
      // A rejected match of a row without trim is skipped whole.
      pos = span.end;
    } else if (const auto shorter = trim_card(text, span.start, span.end)) {
      out.push_back(Finding{span.start, *shorter, compiled.index});
      pos = *shorter;
    } else {
      pos = span.start + 1;  // a valid number may start later inside the rejected one
    }
  }
  return Ok{};
}

Status<MaskError> PiiEngine::find(std::string_view text, std::vector<Finding>& out) const {
  // UTF-8 is checked once here, because every match runs with PCRE2's UTF check turned off.
  if (!simdjson::validate_utf8(text.data(), text.size())) return unexpected(MaskError{"text is not valid UTF-8"});
  // Findings are appended to out without clearing it first; the first failing row ends the call
  // and leaves whatever was already appended in out.
  for (const Compiled& row : rows_) {
    if (auto status = scan_row(row, text, out); !status) return status;
  }
  // Example: spans [4,20) and [4,12) sort in that order, wider first, so assemble masks the wider
  // one and drops the other. Equal spans keep table order, because rows append in table order and
  // the sort is stable.
  std::stable_sort(out.begin(), out.end(), [](const Finding& a, const Finding& b) {
    return a.start < b.start || (a.start == b.start && a.end > b.end);
  });
  return Ok{};
}

std::string assemble(std::string_view text, std::span<const Finding> findings) {
  std::string out;
  out.reserve(text.size());
  std::size_t cursor = 0;
  for (const Finding& f : findings) {
    if (f.start < cursor && f.end <= cursor) continue;  // inside what is already replaced
    if (f.start >= cursor) out.append(text, cursor, f.start - cursor);
    // A partial overlap puts the second mask right after the first.
    apply_to(out, kPatternTable[f.row].mask, text.substr(f.start, f.end - f.start));
    // Example: for [0,10) followed by [5,15), the output is the first mask, the second mask, then
    // the text from offset 15.
    cursor = f.end;
  }
  out.append(text, cursor, std::string_view::npos);
  return out;
}

PiiEngine::MaskResult PiiEngine::mask_text(std::string_view text) const {
  std::vector<Finding> findings;
  if (auto status = find(text, findings); !status) return unexpected(std::move(status.error()));
  // When there is no finding the result is nullopt, not a copy of the text.
  if (findings.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{assemble(text, findings)};
}

namespace {

struct Cache {
  std::mutex lock;
  // Keyed by the sorted, duplicate-free list of disabled names.
  std::map<std::vector<std::string>, std::shared_ptr<const PiiEngine>> engines;
};

Cache& cache() {
  // Never destroyed: engines stay valid for threads still running at exit.
  static Cache* instance = new Cache();
  // The pointer is never deleted, so engines handed out earlier stay usable by threads still
  // running at exit.
  return *instance;
}

}  // namespace

Result<std::shared_ptr<const PiiEngine>, PiiError> engine_for(std::span<const std::string> disabled) {
  std::vector<std::string> key(disabled.begin(), disabled.end());
  // {"secret", "email", "secret"} and {"email", "secret"} both become the key {email, secret} and
  // share one engine.
  std::sort(key.begin(), key.end());
  key.erase(std::unique(key.begin(), key.end()), key.end());
  Cache& c = cache();
  // Held through a build, so concurrent first requests wait for it. A build
  // that fails (or throws) stores nothing and the next request tries again.
  std::lock_guard<std::mutex> guard(c.lock);
  if (const auto it = c.engines.find(key); it != c.engines.end()) return it->second;
  // Built with default options, so cached engines JIT-compile where the platform allows and use
  // the rewritten scans.
  auto engine = PiiEngine::create(key);
  if (!engine) return unexpected(std::move(engine.error()));
  c.engines.emplace(std::move(key), *engine);
  return std::move(*engine);
}

}  // namespace velmor::pii
