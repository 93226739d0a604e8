#include "velmor/core/json_dom.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "velmor/core/json_writer.hpp"

namespace velmor::json {
namespace {

namespace dom = simdjson::dom;

// Parser buffers grow with the largest document parsed (roughly 15 bytes per
// input byte); a thread keeps them only up to this document size and parses
// larger documents with a parser of their own.
constexpr std::size_t kRetainBytes = std::size_t{256} * 1024;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// simdjson rejects integer literals beyond 64 bits, which JSON allows; they
// read as doubles. Returns `text` with ".0" after each such literal (outside
// strings), or nullopt when there is none, so the caller can parse again. The
// rewrite changes no other token, so an invalid text stays invalid.
std::optional<std::string> widen_big_integers(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      ++i;
      continue;
    }
    if (c != '-' && !is_digit(c)) {
      ++i;
      continue;
    }
    const bool negative = c == '-';
    const std::size_t digits_start = i + (negative ? 1 : 0);
    std::size_t end = digits_start;
    while (end < text.size() && is_digit(text[end])) ++end;
    const bool fraction_follows = end < text.size() && (text[end] == '.' || text[end] == 'e' || text[end] == 'E');
    if (fraction_follows) {
      while (end < text.size() && (is_digit(text[end]) || text[end] == '.' || text[end] == 'e' || text[end] == 'E' ||
                                   text[end] == '+' || text[end] == '-')) {
        ++end;
      }
      i = end;
      continue;
    }
    const std::string_view digits = text.substr(digits_start, end - digits_start);
    const std::string_view largest = negative ? "9223372036854775808" : "18446744073709551615";
    if (digits.size() > largest.size() || (digits.size() == largest.size() && digits > largest)) {
      out.append(text.substr(copied, end - copied));
      out.append(".0");
      copied = end;
    }
    i = std::max(end, i + 1);
  }
  if (copied == 0) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

std::unique_ptr<dom::parser> make_parser(std::size_t capacity) {
  auto parser = std::make_unique<dom::parser>();
  if (parser->allocate(capacity, kMaxDepth) != simdjson::SUCCESS) return nullptr;
  return parser;
}

// One retained parser per nesting level: a callback may parse again (a
// nested with_dom), which must not disturb the document it is reading.
constexpr int kRetainedLevels = 3;
thread_local std::unique_ptr<dom::parser> retained[kRetainedLevels];
thread_local int level = 0;

// The document a callback is reading, for written_string_token(); the
// innermost one while callbacks nest.
struct Source {
  std::string_view text;
  const std::uint8_t* strings;  // the parser's string buffer
  const Source* outer;
};
thread_local const Source* current_source = nullptr;

class SourceScope {
 public:
  SourceScope(std::string_view text, const dom::parser& parser) noexcept
      : source_{text, parser.doc.string_buf.get(), current_source} {
    current_source = &source_;
  }
  ~SourceScope() { current_source = source_.outer; }
  SourceScope(const SourceScope&) = delete;
  SourceScope& operator=(const SourceScope&) = delete;

 private:
  Source source_;
};

// Calls back with the document parsed from `text`, or gives its error.
template <bool Findable>
Status<ReadError> hand_over(simdjson::simdjson_result<dom::element> parsed, std::string_view text,
                            const dom::parser& parser, detail::DomCallback callback, void* context) {
  if (parsed.error() != simdjson::SUCCESS) {
    return unexpected(parsed.error() == simdjson::MEMALLOC ? ReadError::memory : ReadError::invalid);
  }
  if constexpr (Findable) {
    const SourceScope scope(text, parser);
    callback(context, parsed.value_unsafe());
  } else {
    callback(context, parsed.value_unsafe());
  }
  return Ok{};
}

// `Findable`: written_string_token can find the document's strings.
template <bool Findable>
Status<ReadError> parse_with(dom::parser& parser, std::string_view text, bool padded, detail::DomCallback callback,
                             void* context) {
  // Unpadded text is copied into the parser's own padded buffer.
  auto parsed = parser.parse(text.data(), text.size(), !padded);
  if (parsed.error() == simdjson::NUMBER_ERROR) {
    if (auto widened = widen_big_integers(text)) {
      return hand_over<Findable>(parser.parse(widened->data(), widened->size(), true), *widened, parser, callback,
                                 context);
    }
  }
  return hand_over<Findable>(parsed, text, parser, callback, context);
}

}  // namespace

namespace detail {

Status<ReadError> parse_dom(std::string_view text, DomCallback callback, void* context) {
  // Never valid, and an empty view may carry a null pointer the parser would copy from.
  if (text.empty()) return unexpected(ReadError::invalid);
  if (text.size() <= kRetainBytes) return ParserLease().parse_findable(text, callback, context);
  auto transient = make_parser(text.size());
  if (!transient) return unexpected(ReadError::memory);
  return parse_with<true>(*transient, text, false, callback, context);
}

ParserLease::ParserLease() {
  if (level < kRetainedLevels) {
    auto& slot = retained[level];
    if (!slot) slot = make_parser(kRetainBytes / 16);
    parser_ = slot.get();
  } else {
    owned_ = make_parser(kRetainBytes / 16);
    parser_ = owned_.get();
  }
  ++level;
}

ParserLease::~ParserLease() { --level; }

Status<ReadError> ParserLease::parse(std::string_view text, bool padded, DomCallback callback, void* context) {
  if (text.empty()) return unexpected(ReadError::invalid);
  // A document this large would leave the retained parser's buffers as large.
  if (text.size() > kRetainBytes) return parse_dom(text, callback, context);
  if (parser_ == nullptr) return unexpected(ReadError::memory);
  return parse_with<false>(*parser_, text, padded, callback, context);
}

Status<ReadError> ParserLease::parse_findable(std::string_view text, DomCallback callback, void* context) {
  if (parser_ == nullptr) return unexpected(ReadError::memory);
  return parse_with<true>(*parser_, text, false, callback, context);
}

}  // namespace detail

std::optional<dom::element> member(dom::element object, std::string_view key) noexcept {
  dom::object members;
  if (object.get_object().get(members) != simdjson::SUCCESS) return std::nullopt;
  std::optional<dom::element> found;
  for (dom::key_value_pair pair : members) {
    if (pair.key == key) found = pair.value;
  }
  return found;
}

namespace {

// The end of the string token whose contents begin at `p` (just past its
// opening quote): the position of its closing quote.
const char* closing_quote(const char* p, const char* end) noexcept {
  for (;;) {
    const auto* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
    if (quote == nullptr) return end;
    std::size_t backslashes = 0;
    while (quote - backslashes > p && quote[-1 - static_cast<std::ptrdiff_t>(backslashes)] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote;
    p = quote + 1;
  }
}

}  // namespace

std::optional<std::string_view> written_string_token(std::string_view parsed) noexcept {
  const Source* source = current_source;
  if (source == nullptr || source->strings == nullptr || parsed.data() == nullptr) return std::nullopt;
  // The string buffer holds every string of the document in order, each as
  // a 32-bit length, its bytes and a NUL: counting the entries before
  // `parsed` gives its place among the string tokens of the text.
  // The entries written fill at most 5/3 of the text's size (the parser's
  // own sizing of the buffer); a string outside them is of another document.
  // Compared as addresses: `parsed` may lie in any other buffer.
  const std::size_t written = source->text.size() / 3 * 5 + 5;
  const auto base = reinterpret_cast<std::uintptr_t>(source->strings);
  const auto at = reinterpret_cast<std::uintptr_t>(parsed.data());
  if (at < base + sizeof(std::uint32_t) || parsed.size() > written || at - base > written - parsed.size()) {
    return std::nullopt;
  }
  // An entry takes at most 5/2 of the text its token spans (4 + n + 1 bytes
  // for at least n + 2), so one this far in has its token past the scan:
  // turned away before walking every entry ahead of it.
  const std::size_t offset = at - base - sizeof(std::uint32_t);
  if (offset >= kRawTokenScanBytes / 2 * 5) return std::nullopt;
  const std::uint8_t* const target = source->strings + offset;
  std::size_t index = 0;
  for (const std::uint8_t* entry = source->strings; entry != target; ++index) {
    if (entry > target) return std::nullopt;
    std::uint32_t size = 0;
    std::memcpy(&size, entry, sizeof size);
    entry += sizeof size + size + 1;
  }
  std::uint32_t size = 0;
  std::memcpy(&size, target, sizeof size);
  if (size != parsed.size()) return std::nullopt;

  // Outside strings a quotation mark only ever opens one.
  const char* p = source->text.data();
  const char* const end = p + source->text.size();
  const char* const scan_end = p + std::min(source->text.size(), kRawTokenScanBytes);
  const char* open = nullptr;
  for (;; --index) {
    open = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(scan_end - p)));
    if (open == nullptr) return std::nullopt;
    if (index == 0) break;
    p = closing_quote(open + 1, scan_end) + 1;
    if (p >= scan_end) return std::nullopt;
  }

  // The token as the writers write it, or none. Each byte the writers
  // escape is escaped in any spelling (the parser rejects raw control
  // characters) with at least two bytes, and any other escape only adds
  // bytes: no spelling is shorter than short_escaped_size, and only the
  // written form is that long (the two-byte escape of a byte is unique). So
  // the token is the written form exactly when its closing quote stands there.
  const std::size_t written_size = short_escaped_size(parsed);
  if (written_size >= static_cast<std::size_t>(end - open - 1)) return std::nullopt;
  const char* const close = open + 1 + written_size;
  if (*close != '"') return std::nullopt;
  // An unescaped quote there ends the token: behind it an even run of
  // reverse solidi (escapes start where the run does, in a valid text).
  const char* run = close;
  while (run != open + 1 && run[-1] == '\\') --run;
  if ((close - run) % 2 != 0) return std::nullopt;
  return std::string_view(open, written_size + 2);
}

std::optional<std::string_view> string_of(dom::element element) noexcept {
  std::string_view s;
  if (element.get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
  return s;
}

std::optional<std::int64_t> int64_of(dom::element element) noexcept {
  // get_int64 also accepts a uint64 within range, never a double.
  if (!element.is_int64() && !element.is_uint64()) return std::nullopt;
  std::int64_t i = 0;
  if (element.get_int64().get(i) != simdjson::SUCCESS) return std::nullopt;
  return i;
}

namespace {

// Builds the copy in place (no temporaries moved through every level). The
// parser rejects nesting past kMaxDepth, so this recursion is bounded.
void assign(dom::element element, Value& out) {
  switch (element.type()) {
    case dom::element_type::ARRAY: {
      const dom::array source = element.get_array().value_unsafe();
      Array items;
      items.reserve(source.size());
      out = Value(std::move(items));
      if (Array* target = out.as_array()) {
        for (dom::element child : source) assign(child, target->emplace_back());
      }
      return;
    }
    case dom::element_type::OBJECT: {
      const dom::object source = element.get_object().value_unsafe();
      Object members;
      members.reserve(source.size());
      out = Value(std::move(members));
      if (Object* target = out.as_object()) {
        for (dom::key_value_pair pair : source) {
          Member& member = target->emplace_back();
          member.key.assign(pair.key);
          assign(pair.value, member.value);
        }
      }
      return;
    }
    case dom::element_type::INT64: out = Value(element.get_int64().value_unsafe()); return;
    case dom::element_type::UINT64: out = Value(element.get_uint64().value_unsafe()); return;
    case dom::element_type::DOUBLE: out = Value(element.get_double().value_unsafe()); return;
    case dom::element_type::STRING: out = Value(element.get_string().value_unsafe()); return;
    case dom::element_type::BOOL: out = Value(element.get_bool().value_unsafe()); return;
    case dom::element_type::NULL_VALUE: out = Value(); return;
  }
}

}  // namespace

Value to_value(dom::element element) {
  Value out;
  assign(element, out);
  return out;
}

}  // namespace velmor::json
