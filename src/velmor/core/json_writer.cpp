#include "velmor/core/json_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

#include "velmor/core/json_reader.hpp"
#include "velmor/core/json_writer_buffer.hpp"
#include "velmor/core/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmor::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// escape_into needs room for kEscapeRatio bytes per text byte (the longest
// escape, \u00XX) and kBlockSlack more: it stores whole blocks and keeps part.
constexpr std::size_t kEscapeRatio = 6;
constexpr std::size_t kBlockSlack = 16;

inline bool must_escape(unsigned char c) noexcept { return c < 0x20 || c == '"' || c == '\\'; }

// Nonzero when one of the eight bytes of `word` must be escaped. Only the
// lowest flagged byte is exact (a borrow runs upwards from a flagged byte),
// which is all the yes-or-no answer needs, in either byte order.
inline std::uint64_t escape_bits(std::uint64_t word) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t quotes = word ^ (kOnes * '"');
  const std::uint64_t backslashes = word ^ (kOnes * '\\');
  return ((word - kOnes * 0x20) | (quotes - kOnes) | (backslashes - kOnes)) & ~word & kHigh;
}

template <class Word>
inline Word load(const char* p) noexcept {
  Word word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

template <class Word>
inline void store(char* p, Word word) noexcept {
  std::memcpy(p, &word, sizeof word);
}

#if defined(__SSE2__)
// Bit i set when byte i of `v` must be escaped.
inline unsigned escape_mask(__m128i v) noexcept {
  const __m128i control_max = _mm_set1_epi8(0x1f);
  // v <= 0x1f (unsigned) exactly when max(v, 0x1f) == 0x1f.
  const __m128i hits =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                   _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max));
  return static_cast<unsigned>(_mm_movemask_epi8(hits));
}
#endif

// Copies the bytes of [p, end) to `out` up to the first that must be escaped;
// returns where it stopped, with `out` moved alike. Stores up to kBlockSlack
// bytes past those it keeps. No byte loop for a text without escapes: blocks
// of 16, then the last bytes as two overlapping loads.
inline const char* copy_verbatim(char*& out, const char* p, const char* const end) noexcept {
  const char* const start = p;
  char* dst = out;
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
    if (const unsigned mask = escape_mask(v); mask != 0) {
      const int first = __builtin_ctz(mask);
      out = dst + first;
      return p + first;
    }
    p += 16;
    dst += 16;
  }
  if (p == end) {
    out = dst;
    return p;
  }
  if (const auto rest = static_cast<std::size_t>(end - p); static_cast<std::size_t>(p - start) >= 16 - rest) {
    // The block ending at `end` starts inside what was just copied verbatim,
    // so storing it whole rewrites those bytes with themselves.
    const std::size_t back = 16 - rest;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst - back), v);
    const unsigned mask = escape_mask(v) >> back;
    const std::size_t kept = mask == 0 ? rest : static_cast<std::size_t>(__builtin_ctz(mask));
    out = dst + kept;
    return p + kept;
  }
#else
  for (; end - p >= 8; p += 8, dst += 8) {
    const auto word = load<std::uint64_t>(p);
    if (escape_bits(word) != 0) break;  // the byte loop below finds it
    store(dst, word);
  }
#endif
  (void)start;
  // Under 16 bytes left: two overlapping loads cover them.
  const auto rest = static_cast<std::size_t>(end - p);
  if (rest >= 4) {
    // From 4 to 7 bytes: both 4-byte halves in one word.
    const bool wide = rest >= 8;
    const std::uint64_t head =
        wide ? load<std::uint64_t>(p) : load<std::uint32_t>(p) | std::uint64_t{load<std::uint32_t>(end - 4)} << 32;
    const std::uint64_t tail = wide ? load<std::uint64_t>(end - 8) : head;
#if defined(__SSE2__)
    const bool clean = escape_mask(_mm_set_epi64x(static_cast<long long>(tail), static_cast<long long>(head))) == 0;
#else
    const bool clean = (escape_bits(head) | escape_bits(tail)) == 0;
#endif
    if (clean) {
      if (wide) {
        store(dst, head);
        store(dst + rest - 8, tail);
      } else {
        store(dst, static_cast<std::uint32_t>(head));
        store(dst + rest - 4, static_cast<std::uint32_t>(head >> 32));
      }
      out = dst + rest;
      return end;
    }
  }
  for (; p != end && !must_escape(static_cast<unsigned char>(*p)); ++p) *dst++ = *p;
  out = dst;
  return p;
}

// The escape of each byte that needs one, padded to eight bytes so that it
// is stored as one word whatever its length: a branch on the byte (the
// escapes of a text fall where they will) costs a mispredicted jump each.
struct Escape {
  char text[7];
  std::uint8_t size;
};

constexpr auto kEscapes = [] {
  std::array<Escape, '\\' + 1> table{};
  for (unsigned c = 0; c < 0x20; ++c) table[c] = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]}, 6};
  table['"'] = {{'\\', '"'}, 2};
  table['\\'] = {{'\\', '\\'}, 2};
  table['\b'] = {{'\\', 'b'}, 2};
  table['\f'] = {{'\\', 'f'}, 2};
  table['\n'] = {{'\\', 'n'}, 2};
  table['\r'] = {{'\\', 'r'}, 2};
  table['\t'] = {{'\\', 't'}, 2};
  return table;
}();
static_assert(sizeof(Escape) == 8 && kEscapeRatio + kBlockSlack >= sizeof(Escape));

// Stores all eight bytes of the escape of `c` (which must_escape) at `dst`;
// returns the end of the escape proper.
inline char* write_escape(char* dst, unsigned char c) noexcept {
  std::memcpy(dst, &kEscapes[c], sizeof(Escape));
  return dst + kEscapes[c].size;
}

// Writes the escaped bytes of `text` (no quotes) at `dst`, which has room for
// kEscapeRatio * text.size() + kBlockSlack bytes; returns the end.
char* escape_into(char* dst, std::string_view text) noexcept {
  const char* p = text.data();
  const char* const end = p + text.size();
  for (;;) {
    p = copy_verbatim(dst, p, end);
    if (p == end) return dst;
    dst = write_escape(dst, static_cast<unsigned char>(*p++));
  }
}

// Room for any integer, and for any double in its shortest form plus ".0".
constexpr std::size_t kNumberRoom = 40;

template <class Int>
char* format_integer(char* at, Int value) noexcept {
  return std::to_chars(at, at + kNumberRoom, value).ptr;
}

// Powers of ten that doubles hold exactly.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// std::to_chars(value) for the doubles most texts carry (0.5, 0.0003, 42.0,
// 1e-05): those whose shortest decimal form has few digits after the point.
// Nullptr for any other double, which is then left to std::to_chars.
//
// With p places the one candidate is round(value * 10^p); it reads back to
// `value` exactly when n / 10^p == value (both sides round n / 10^p to
// nearest). While value * 10^p < 1e12, a double's rounding interval scaled by
// 10^p is under 1e-3 wide, so at most one integer lies in it, and the scaled
// product (off by at most 1.1e-4) rounds to that integer: trying p = 0, 1, 2...
// finds the fewest places, hence the fewest digits, and the closest candidate.
// The text then takes std::to_chars' form: fixed or scientific, whichever is
// shorter, fixed on a tie.
char* format_short_decimal(char* at, double value) noexcept {
  const bool negative = std::signbit(value);
  const double magnitude = negative ? -value : value;
  std::uint64_t digits = 0;
  int exponent = 0;  // value = digits * 10^exponent
  for (std::size_t places = 0;; ++places) {
    if (places == std::size(kExactPowersOfTen)) return nullptr;
    const double scaled = magnitude * kExactPowersOfTen[places];
    if (!(scaled < 1e12)) return nullptr;  // NaN included
    const auto candidate = static_cast<std::uint64_t>(scaled + 0.5);
    const double off = scaled - static_cast<double>(candidate);
    if (off < -1e-3 || off > 1e-3) continue;
    if (static_cast<double>(candidate) / kExactPowersOfTen[places] == magnitude) {
      digits = candidate;
      exponent = -static_cast<int>(places);
      break;
    }
  }
  if (digits == 0) return nullptr;  // zero keeps its sign: std::to_chars writes it
  while (digits % 10 == 0) {        // only with no places: 1500 is 15e2
    digits /= 10;
    ++exponent;
  }
  char text[20];
  const auto count = static_cast<int>(std::to_chars(text, text + sizeof text, digits).ptr - text);
  const int scientific_exponent = exponent + count - 1;
  const int exponent_digits = std::abs(scientific_exponent) >= 100 ? 3 : 2;
  const int scientific_length = count + (count > 1 ? 1 : 0) + 2 + exponent_digits;
  const int fixed_length = exponent >= 0              ? count + exponent
                           : scientific_exponent >= 0 ? count + 1
                                                      : count + 1 - scientific_exponent;
  if (negative) *at++ = '-';
  auto put = [&at](const char* from, int n) {
    std::memcpy(at, from, static_cast<std::size_t>(n));
    at += n;
  };
  auto zeros = [&at](int n) {
    std::memset(at, '0', static_cast<std::size_t>(n));
    at += n;
  };
  if (fixed_length <= scientific_length) {
    if (exponent >= 0) {  // 1500
      put(text, count);
      zeros(exponent);
    } else if (scientific_exponent >= 0) {  // 12.5
      put(text, scientific_exponent + 1);
      *at++ = '.';
      put(text + scientific_exponent + 1, count - scientific_exponent - 1);
    } else {  // 0.0125
      *at++ = '0';
      *at++ = '.';
      zeros(-scientific_exponent - 1);
      put(text, count);
    }
    return at;
  }
  *at++ = text[0];  // 1.25e-07
  if (count > 1) {
    *at++ = '.';
    put(text + 1, count - 1);
  }
  *at++ = 'e';
  *at++ = scientific_exponent < 0 ? '-' : '+';
  auto shown = static_cast<unsigned>(std::abs(scientific_exponent));
  if (exponent_digits == 3) {
    *at++ = static_cast<char>('0' + shown / 100);
    shown %= 100;
  }
  *at++ = static_cast<char>('0' + shown / 10);
  *at++ = static_cast<char>('0' + shown % 10);
  return at;
}

// nullptr when the double cannot be written (not finite).
char* format_double(char* at, double value) noexcept {
  if (!std::isfinite(value)) return nullptr;
  char* end = format_short_decimal(at, value);
  if (end == nullptr) {
    const auto [written, ec] = std::to_chars(at, at + kNumberRoom - 2, value);
    if (ec != std::errc()) return nullptr;
    end = written;
  }
  if (std::string_view(at, static_cast<std::size_t>(end - at)).find_first_of(".e") == std::string_view::npos) {
    *end++ = '.';
    *end++ = '0';
  }
  return end;
}

template <class Int>
void write_integer(Int value, std::string& out) {
  char buffer[kNumberRoom];
  out.append(buffer, format_integer(buffer, value));
}

bool write_double(double value, std::string& out) {
  char buffer[kNumberRoom];
  char* end = format_double(buffer, value);
  if (end == nullptr) return false;
  out.append(buffer, end);
  return true;
}

// Sorts `members` by key, keeping source order among equal keys, and drops
// all but the last of each run of equal keys; returns the new end.
const Member** sort_members(const Member** first, const Member** last) {
  auto by_key = [](const Member* a, const Member* b) { return a->key < b->key; };
  if (last - first <= 16) {
    // Insertion sort: stable, and no allocation for the usual small object.
    for (const Member** i = first + 1; i < last; ++i) {
      const Member* moving = *i;
      const Member** j = i;
      for (; j > first && by_key(moving, *(j - 1)); --j) *j = *(j - 1);
      *j = moving;
    }
  } else {
    std::stable_sort(first, last, by_key);
  }
  const Member** keep = first;
  for (const Member** it = first; it != last; ++it) {
    if (it + 1 != last && (*(it + 1))->key == (*it)->key) continue;
    *keep++ = *it;
  }
  return keep;
}

bool write_value(const Value& value, std::string& out, std::size_t depth);

bool write_members(const Member* const* first, const Member* const* last, std::string& out, std::size_t depth) {
  for (const Member* const* it = first; it != last; ++it) {
    if (it != first) out.push_back(',');
    write_string((*it)->key, out);
    out.push_back(':');
    if (!write_value((*it)->value, out, depth + 1)) return false;
  }
  return true;
}

bool write_value(const Value& value, std::string& out, std::size_t depth) {
  if (const auto* s = value.as_string()) {
    write_string(*s, out);
    return true;
  }
  if (const auto* i = value.as_int64()) {
    write_integer(*i, out);
    return true;
  }
  if (const auto* d = value.as_double()) return write_double(*d, out);
  if (const auto* b = value.as_bool()) {
    out.append(*b ? "true" : "false");
    return true;
  }
  if (const auto* u = value.as_uint64()) {
    write_integer(*u, out);
    return true;
  }
  if (const auto* array = value.as_array()) {
    if (depth >= kMaxWriteDepth) return false;
    out.push_back('[');
    bool first = true;
    for (const auto& element : *array) {
      if (!first) out.push_back(',');
      first = false;
      if (!write_value(element, out, depth + 1)) return false;
    }
    out.push_back(']');
    return true;
  }
  if (const auto* object = value.as_object()) {
    if (depth >= kMaxWriteDepth) return false;
    out.push_back('{');
    const bool in_order = std::adjacent_find(object->begin(), object->end(), [](const Member& a, const Member& b) {
                            return !(a.key < b.key);
                          }) == object->end();
    if (in_order) {
      // Strictly ascending already (the case for objects built here): no
      // sorting and no repeated keys to drop.
      bool first = true;
      for (const Member& member : *object) {
        if (!first) out.push_back(',');
        first = false;
        write_string(member.key, out);
        out.push_back(':');
        if (!write_value(member.value, out, depth + 1)) return false;
      }
    } else if (object->size() <= 16) {
      const Member* members[16];
      const Member** last = members;
      for (const Member& member : *object) *last++ = &member;
      last = sort_members(members, last);
      if (!write_members(members, last, out, depth)) return false;
    } else {
      std::vector<const Member*> members;
      members.reserve(object->size());
      for (const Member& member : *object) members.push_back(&member);
      const Member** last = sort_members(members.data(), members.data() + members.size());
      if (!write_members(members.data(), last, out, depth)) return false;
    }
    out.push_back('}');
    return true;
  }
  if (const auto* raw = value.as_raw()) {
    out.append(raw->text);
    return true;
  }
  if (const auto* raw = value.as_raw_view()) {
    out.append(raw->text);
    return true;
  }
  out.append("null");
  return true;
}

// Roughly the written size of `value` (exact for raw values and for texts
// without escapes); cut off at the depth the writer refuses.
std::size_t size_estimate(const Value& value, std::size_t depth) {
  if (depth >= kMaxWriteDepth) return 0;
  if (const auto* s = value.as_string()) return s->size() + s->size() / 16 + 2;
  if (const auto* raw = value.as_raw()) return raw->text.size();
  if (const auto* raw = value.as_raw_view()) return raw->text.size();
  if (const auto* array = value.as_array()) {
    std::size_t size = 2 + array->size();
    for (const auto& element : *array) size += size_estimate(element, depth + 1);
    return size;
  }
  if (const auto* object = value.as_object()) {
    std::size_t size = 2 + object->size();
    for (const auto& member : *object) size += member.key.size() + 3 + size_estimate(member.value, depth + 1);
    return size;
  }
  return 24;
}

}  // namespace

namespace {

// The escapes the writer uses, after the reverse solidus.
constexpr auto kWrittenEscapes = [] {
  std::array<bool, 256> table{};
  for (const char c : std::string_view("\"\\bfnrt")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// The escape starting at `p` (a reverse solidus, with at least one byte after
// it before `end`) is one the writer uses.
inline bool written_escape(const char* p) noexcept { return kWrittenEscapes[static_cast<unsigned char>(p[1])]; }

}  // namespace

const char* written_string_end(const char* p, const char* const end, std::size_t& escapes) noexcept {
#if defined(__SSE2__)
  // Escapes come every few bytes in some texts: each block of 16 bytes
  // takes all of its own in one pass over its bits. A reverse solidus
  // ending a block escapes the first byte of the next (`skip`).
  std::ptrdiff_t skip = 0;
  while (end - p >= 16 + skip) {
    if (skip != 0) {
      if (!written_escape(p - 1)) return nullptr;
      ++p;
      skip = 0;
    }
    unsigned mask = escape_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    while (mask != 0) {
      const auto i = static_cast<unsigned>(__builtin_ctz(mask));
      if (p[i] != '\\') return p[i] == '"' ? p + i : nullptr;  // else a raw control character
      if (i == 15) {
        skip = 1;
      } else if (!written_escape(p + i)) {
        return nullptr;
      }
      ++escapes;
      mask &= ~(3U << i);
    }
    p += 16;
  }
  if (skip != 0) {
    if (p == end || !written_escape(p - 1)) return nullptr;
    ++p;
  }
#endif
  for (; p < end; ++p) {
    if (!must_escape(static_cast<unsigned char>(*p))) continue;
    if (*p != '\\') return *p == '"' ? p : nullptr;
    if (p + 1 == end || !written_escape(p)) return nullptr;
    ++escapes;
    ++p;
  }
  return nullptr;
}

std::size_t short_escaped_size(std::string_view text) noexcept {
  const char* p = text.data();
  const char* const end = p + text.size();
  std::size_t escapes = 0;
#if defined(__SSE2__)
  // Counted in the vector: each byte lane adds one per hit, and the lanes
  // are summed before any of them can pass 255.
  while (end - p >= 16) {
    __m128i counts = _mm_setzero_si128();
    const char* const stop = p + std::min<std::ptrdiff_t>((end - p) / 16, 255) * 16;
    for (; p != stop; p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i control_max = _mm_set1_epi8(0x1f);
      const __m128i hits =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                       _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max));
      counts = _mm_sub_epi8(counts, hits);  // a hit is all ones: -1
    }
    const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    escapes += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
               static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; p != end; ++p) {
    if (must_escape(static_cast<unsigned char>(*p))) ++escapes;
  }
  return text.size() + escapes;
}

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// An integer token at `p` as the writer writes it (no "-0", no leading
// zeros, within the 64-bit range the reader keeps exactly, no fraction or
// exponent after it); returns its end, nullptr otherwise.
[[gnu::always_inline]] inline const char* written_integer_end(const char* p, const char* const end) noexcept {
  const bool negative = *p == '-';
  const char* const digits = p + (negative ? 1 : 0);
  const char* q = digits;
  while (q != end && is_digit(*q)) ++q;
  const std::string_view number(digits, static_cast<std::size_t>(q - digits));
  if (number.empty() || (number[0] == '0' && (number.size() > 1 || negative))) return nullptr;
  const std::string_view largest = negative ? "9223372036854775808" : "18446744073709551615";
  if (number.size() > largest.size() || (number.size() == largest.size() && number > largest)) return nullptr;
  if (q != end && (*q == '.' || *q == 'e' || *q == 'E')) return nullptr;
  return q;
}

}  // namespace

namespace {

inline bool is_space(char c) noexcept { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// What the compacting walk may store past the bytes it keeps.
constexpr std::size_t kCopySlack = 16;

// Where a compacted object's members stand in the output: the key (its bytes
// as in the text, no escapes) and the member's text, key to value.
struct MemberSpan {
  std::string_view key;
  std::size_t begin;
  std::size_t end;
};

// Puts the members of the object whose spans are `members` (adjacent in
// `out`, joined by commas) in key order; false when a key repeats.
bool sort_member_spans(std::span<MemberSpan> members, char* out, std::string& scratch) {
  auto by_key = [](const MemberSpan& a, const MemberSpan& b) { return key_less(a.key, b.key); };
  if (members.size() > 16) {
    std::sort(members.begin(), members.end(), by_key);
  } else {
    // Insertion sort: no buffer for the usual small object.
    for (std::size_t i = 1; i < members.size(); ++i) {
      const MemberSpan moving = members[i];
      std::size_t j = i;
      for (; j > 0 && by_key(moving, members[j - 1]); --j) members[j] = members[j - 1];
      members[j] = moving;
    }
  }
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (members[i - 1].key == members[i].key) return false;
  }
  std::size_t first = members.front().begin;
  std::size_t last = members.front().end;
  for (const MemberSpan& member : members) {
    first = std::min(first, member.begin);
    last = std::max(last, member.end);
  }
  scratch.assign(out + first, last - first);
  std::size_t at = first;
  for (const MemberSpan& member : members) {
    if (at != first) out[at++] = ',';
    std::memcpy(out + at, scratch.data() + (member.begin - first), member.end - member.begin);
    at += member.end - member.begin;
  }
  return true;
}

// The walk behind is_written_form (not `Compact`: the text must be in the
// written form already) and append_compacted (whitespace dropped and
// members put in key order on the way into the buffer at `out_start`, of
// text.size() + kCopySlack bytes; `out_end` is set to the end of the text
// written). Anything else that the writers would write otherwise turns the
// text away.
template <bool Compact>
bool walk_written(std::string_view text, char* const out_start, char*& out_end) {
  // Per open container: an object (else an array), its last key so far,
  // whether its keys came in order, and its first member's span.
  struct Frame {
    bool object;
    bool in_order;
    std::string_view last_key;
    std::size_t first_member;
  };
  // One level short of the reader's limit: the reader decides at the edge.
  static constexpr std::size_t kDepth = kMaxDepth - 1;
  std::array<Frame, kDepth> frames;
  std::size_t depth = 0;
  std::vector<MemberSpan> members;  // of the open objects, innermost last
  std::string scratch;
  // Members sorted are moved once per enclosing object sorted too: bounded,
  // so that nesting cannot make the work grow with its square.
  std::size_t moved = 0;
  const std::size_t move_budget = 4 * text.size() + 4096;
  const char* p = text.data();
  const char* const end = p + text.size();
  std::size_t escapes = 0;
  char* out = out_start;  // the walk's own copy: kept in a register

  auto skip_space = [&]() noexcept {
    if constexpr (Compact) {
      while (p != end && is_space(*p)) ++p;
    }
  };
  // Tokens are mostly a few bytes, for which a call to memcpy costs more
  // than the copy: those move as one block of kCopySlack bytes.
  auto emit = [&](const char* from, const char* to) {
    if constexpr (!Compact) return;
    const auto size = static_cast<std::size_t>(to - from);
    if (size <= kCopySlack && static_cast<std::size_t>(end - from) >= kCopySlack) {
      std::memcpy(out, from, kCopySlack);
    } else {
      std::memcpy(out, from, size);
    }
    out += size;
  };
  auto emit_char = [&](char c) {
    if constexpr (Compact) *out++ = c;
  };
  auto written = [&] { return static_cast<std::size_t>(out - out_start); };
  // A key of the innermost object, then its colon: keys without escapes
  // compare as their bytes.
  auto key = [&]() __attribute__((always_inline)) {
    skip_space();
    if (p == end || *p != '"') return false;
    std::size_t key_escapes = 0;
    const char* close = written_string_end(p + 1, end, key_escapes);
    if (close == nullptr || key_escapes != 0) return false;
    const std::string_view name(p + 1, static_cast<std::size_t>(close - p - 1));
    Frame& frame = frames[depth - 1];
    if (frame.last_key.data() != nullptr && !key_less(frame.last_key, name)) {
      if constexpr (!Compact) return false;  // out of order, or repeated
      frame.in_order = false;
    }
    frame.last_key = name;
    if constexpr (Compact) members.push_back({name, written(), 0});
    emit(p, close + 1);
    p = close + 1;
    skip_space();
    if (p == end || *p != ':') return false;
    emit_char(':');
    ++p;
    return true;
  };
  // Closes the innermost object's last member and, when needed, orders them.
  auto close_object = [&]() __attribute__((always_inline)) {
    if constexpr (!Compact) return true;
    Frame& frame = frames[depth - 1];
    if (members.size() == frame.first_member) return true;
    members.back().end = written();
    if (!frame.in_order) {
      const std::span<MemberSpan> spans(members.data() + frame.first_member, members.size() - frame.first_member);
      moved += spans.back().end - spans.front().begin;
      if (moved > move_budget || !sort_member_spans(spans, out_start, scratch)) return false;
    }
    members.resize(frame.first_member);
    return true;
  };

  for (;;) {
    // A value.
    skip_space();
    if (p == end) return false;
    switch (*p) {
      case '{':
      case '[':
        if (depth == kDepth) return false;
        frames[depth++] = {*p == '{', true, {}, members.size()};
        emit_char(*p);
        ++p;
        skip_space();
        if (p != end && *p == (frames[depth - 1].object ? '}' : ']')) {
          emit_char(*p);
          ++p;
          --depth;
          break;
        }
        if (frames[depth - 1].object && !key()) return false;
        continue;  // the first member's value
      case '"': {
        const char* close = written_string_end(p + 1, end, escapes);
        if (close == nullptr) return false;
        emit(p, close + 1);
        p = close + 1;
        break;
      }
      case 't':
      case 'f':
      case 'n': {
        const std::string_view rest(p, static_cast<std::size_t>(end - p));
        const std::string_view literal = *p == 't' ? "true" : *p == 'f' ? "false" : "null";
        if (!rest.starts_with(literal)) return false;
        emit(p, p + literal.size());
        p += literal.size();
        break;
      }
      default: {
        if (*p != '-' && !is_digit(*p)) return false;
        const char* number_end = written_integer_end(p, end);
        if (number_end == nullptr) return false;
        emit(p, number_end);
        p = number_end;
      }
    }
    // After a value: the next member or element, or the ends of containers.
    // UTF-8 is checked last: most texts not in the written form show it early.
    for (;;) {
      skip_space();
      if (depth == 0) {
        out_end = out;
        return p == end && utf8::is_valid(text);
      }
      if (p == end) return false;
      const Frame& frame = frames[depth - 1];
      if (*p == (frame.object ? '}' : ']')) {
        if (frame.object && !close_object()) return false;
        emit_char(*p);
        ++p;
        --depth;
        continue;
      }
      if (*p != ',') return false;
      ++p;
      if (frame.object && Compact) members.back().end = written();
      emit_char(',');
      if (frame.object && !key()) return false;
      break;
    }
  }
}

}  // namespace

bool is_written_form(std::string_view text) noexcept {
  // Without an output the walk allocates nothing.
  char* none = nullptr;
  return walk_written<false>(text, nullptr, none);
}

bool append_compacted(std::string_view text, std::string& out) {
  // Already written (what this library and many services send): one copy,
  // straight into `out`. Texts that are not mostly show it within a few bytes.
  if (is_written_form(text)) {
    out.append(text);
    return true;
  }
  // The written form is never longer than the text.
  const auto buffer = std::make_unique_for_overwrite<char[]>(text.size() + kCopySlack);
  char* end = buffer.get();
  if (!walk_written<true>(text, buffer.get(), end)) return false;
  out.append(buffer.get(), end);
  return true;
}

void write_string(std::string_view text, std::string& out) {
  // Escaped through a block on the stack, a slice of the text at a time.
  constexpr std::size_t kStackSlice = 512;
  char block[kStackSlice * kEscapeRatio + kBlockSlack + 2];
  // Room for a few escapes too, so a long text is not copied again midway.
  if (text.size() > kStackSlice) out.reserve(out.size() + text.size() + text.size() / 16 + 2);
  char* dst = block;
  *dst++ = '"';
  for (;;) {
    const std::string_view slice = text.substr(0, kStackSlice);
    dst = escape_into(dst, slice);
    text.remove_prefix(slice.size());
    if (text.empty()) break;
    out.append(block, dst);
    dst = block;
  }
  *dst++ = '"';
  out.append(block, dst);
}

void WriteBuffer::grow(std::size_t n) {
  const std::size_t capacity = std::max({size_ + n, capacity_ * 2, std::size_t{256}});
  auto data = std::make_unique_for_overwrite<char[]>(capacity);
  if (size_ != 0) std::memcpy(data.get(), data_.get(), size_);
  data_ = std::move(data);
  capacity_ = capacity;
}

namespace {

// Texts longer than this are escaped a slice at a time, so that the room
// asked for stays a few times the slice, not the text.
constexpr std::size_t kSlice = 4096;

// append_string for a text longer than kSlice.
void append_long_string(WriteBuffer& out, std::string_view text) {
  out.push_back('"');
  while (!text.empty()) {
    const std::string_view slice = text.substr(0, kSlice);
    out.commit(escape_into(out.room(slice.size() * kEscapeRatio + kBlockSlack), slice));
    text.remove_prefix(slice.size());
  }
  out.push_back('"');
}

}  // namespace

void append_string(WriteBuffer& out, std::string_view text) {
  if (text.size() > kSlice) return append_long_string(out, text);
  char* dst = out.room(text.size() * kEscapeRatio + kBlockSlack + 2);
  *dst++ = '"';
  dst = escape_into(dst, text);
  *dst++ = '"';
  out.commit(dst);
}

void append_key(WriteBuffer& out, std::string_view key, bool comma) {
  if (key.size() > kSlice) {
    if (comma) out.push_back(',');
    append_long_string(out, key);
    out.push_back(':');
    return;
  }
  char* dst = out.room(key.size() * kEscapeRatio + kBlockSlack + 4);
  *dst = ',';
  dst += comma ? 1 : 0;
  *dst++ = '"';
  dst = escape_into(dst, key);
  *dst++ = '"';
  *dst++ = ':';
  out.commit(dst);
}

void append_integer(WriteBuffer& out, std::int64_t value) { out.commit(format_integer(out.room(kNumberRoom), value)); }

void append_integer(WriteBuffer& out, std::uint64_t value) { out.commit(format_integer(out.room(kNumberRoom), value)); }

bool append_double(WriteBuffer& out, double value) {
  char* end = format_double(out.room(kNumberRoom), value);
  if (end == nullptr) return false;
  out.commit(end);
  return true;
}

bool write(const Value& value, std::string& out) {
  const std::size_t mark = out.size();
  if (write_value(value, out, 0)) return true;
  out.resize(mark);
  return false;
}

std::optional<std::string> to_string(const Value& value) {
  std::string out;
  // Sized up front: a long text would otherwise be copied at every doubling.
  out.reserve(size_estimate(value, 0));
  if (!write(value, out)) return std::nullopt;
  return out;
}

std::optional<Bytes> to_bytes(const Value& value) {
  auto text = to_string(value);
  if (!text) return std::nullopt;
  return Bytes(text->begin(), text->end());
}

}  // namespace velmor::json
