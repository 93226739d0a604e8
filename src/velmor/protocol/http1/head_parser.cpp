/*
 * Parses an HTTP/1.0 or 1.1 request head or status head in place. A 256-entry class table decides
 * which bytes may form a method, target, header name or value. Small step functions consume the
 * start line and then each header line, reporting Ok, Incomplete when the buffer ends inside the
 * head, or Malformed. HeadEndScanner separately finds where a head ends in a growing buffer and
 * whether it held a forbidden control byte. The views stored in Head and in the header slots point
 * into the caller's buffer.
 */
#include "velmor/protocol/http1/head_parser.hpp"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmor::protocol::http1 {

namespace {

enum CharClass : std::uint8_t {
  kToken = 1,   // tchar: methods and header names
  kTarget = 2,  // visible ASCII and obs-text: the request target
  kValue = 4,   // HT, SP, visible ASCII and obs-text: header values and reason phrases
};

constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    std::uint8_t bits = 0;
    const bool visible = c >= 0x21 && c <= 0x7e;
    const bool obs_text = c >= 0x80;
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum || (c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos))
      bits |= kToken;
    if (visible || obs_text) bits |= kTarget;
    if (visible || obs_text || c == ' ' || c == '\t') bits |= kValue;
    table[static_cast<std::size_t>(c)] = bits;
  }
  return table;
}

constexpr auto kClasses = make_classes();

inline bool is(char c, CharClass cls) { return (kClasses[static_cast<unsigned char>(c)] & cls) != 0; }

// The first byte at or after `p` outside the class (or `end`). Values and
// targets are the long runs of a head, so they get a 16-byte fast path that
// stops at any control byte, DEL, or (for targets) space; the scalar loop then
// decides about that byte.
template <CharClass Cls>
const char* skip_run(const char* p, const char* end) {
#if defined(__SSE2__)
  if constexpr (Cls != kToken) {
    // A byte stops the fast path when its unsigned max with `low` equals `low`, that is, when it
    // is at most 0x20 for targets or 0x1f for values, or when it is DEL. Bytes from 0x80 up pass.
    // A tab also stops values here, and the scalar loop then accepts it and carries on.
    const __m128i low = _mm_set1_epi8(Cls == kTarget ? 0x20 : 0x1f);
    const __m128i del = _mm_set1_epi8(0x7f);
    while (end - p >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(_mm_max_epu8(x, low), low), _mm_cmpeq_epi8(x, del));
      const int mask = _mm_movemask_epi8(stop);
      if (mask != 0) {
        // The lowest set mask bit is the first stopping byte: mask 0b1000 moves p by 3.
        p += __builtin_ctz(static_cast<unsigned>(mask));
        break;
      }
      p += 16;
    }
  }
#endif
  while (p < end && is(*p, Cls)) ++p;
  return p;
}

// A byte no head may hold: a control byte other than tab, CR and LF, or DEL.
bool has_control(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i low = _mm_set1_epi8(0x1f);
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i del = _mm_set1_epi8(0x7f);
  for (; end - p >= 16; p += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i allowed =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, tab), _mm_cmpeq_epi8(x, lf)), _mm_cmpeq_epi8(x, cr));
    // A control byte is one at or below 0x1f that is not tab, LF or CR; DEL is added separately.
    const __m128i control = _mm_andnot_si128(allowed, _mm_cmpeq_epi8(_mm_max_epu8(x, low), low));
    if (_mm_movemask_epi8(_mm_or_si128(control, _mm_cmpeq_epi8(x, del))) != 0) return true;
  }
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f) return true;
  }
  return false;
}

enum class Step { Ok, Incomplete, Malformed };

// Consumes one line end (CR LF or LF) at `p`.
Step line_end(const char*& p, const char* end) {
  if (p == end) return Step::Incomplete;
  if (*p == '\n') {
    ++p;
    return Step::Ok;
  }
  // A lone CR followed by anything but LF is Malformed, and a CR at the end of the buffer is
  // Incomplete.
  if (*p != '\r') return Step::Malformed;
  if (p + 1 == end) return Step::Incomplete;
  if (p[1] != '\n') return Step::Malformed;
  p += 2;
  return Step::Ok;
}

// Matches "HTTP/1.0" or "HTTP/1.1"; a prefix of them cut by `end` is Incomplete.
Step version(const char*& p, const char* end, std::uint8_t& minor) {
  static constexpr std::string_view kPrefix = "HTTP/1.";
  for (char expected : kPrefix) {
    if (p == end) return Step::Incomplete;
    if (*p != expected) return Step::Malformed;
    ++p;
  }
  if (p == end) return Step::Incomplete;
  if (*p != '0' && *p != '1') return Step::Malformed;
  // Only '0' or '1' is accepted, so "HTTP/1.2" is Malformed and "HTTP/1" is Incomplete.
  minor = static_cast<std::uint8_t>(*p - '0');
  ++p;
  return Step::Ok;
}

// Only called with a step that failed.
HeadStatus status_of(Step step) { return step == Step::Incomplete ? HeadStatus::Incomplete : HeadStatus::Malformed; }

Step request_line(const char*& p, const char* end, Head& head) {
  const char* start = p;
  p = skip_run<kToken>(p, end);
  if (p == end) return Step::Incomplete;
  // The method must be non-empty and end in exactly one space; a second space would be an empty
  // target and Malformed.
  if (p == start || *p != ' ') return Step::Malformed;
  head.method = {start, static_cast<std::size_t>(p - start)};
  start = ++p;
  p = skip_run<kTarget>(p, end);
  if (p == end) return Step::Incomplete;
  if (p == start || *p != ' ') return Step::Malformed;
  head.target = {start, static_cast<std::size_t>(p - start)};
  ++p;
  if (Step s = version(p, end, head.minor_version); s != Step::Ok) return s;
  return line_end(p, end);
}

Step status_line(const char*& p, const char* end, Head& head) {
  if (Step s = version(p, end, head.minor_version); s != Step::Ok) return s;
  if (p == end) return Step::Incomplete;
  if (*p != ' ') return Step::Malformed;
  ++p;
  std::uint16_t code = 0;
  // Exactly three digits, any value from 000 up: "404" builds 4, 40, 404.
  for (int i = 0; i < 3; ++i, ++p) {
    if (p == end) return Step::Incomplete;
    if (*p < '0' || *p > '9') return Step::Malformed;
    code = static_cast<std::uint16_t>(code * 10 + (*p - '0'));
  }
  head.status = code;
  if (p == end) return Step::Incomplete;
  // The reason phrase is optional, but whatever follows the code must be a space or a line end, so
  // "200OK" is Malformed.
  if (*p == ' ') p = skip_run<kValue>(p + 1, end);
  return line_end(p, end);
}

}  // namespace

HeadStatus parse_head(std::string_view buffer, bool is_request, std::uint64_t max_headers, Head& head,
                      std::vector<HeaderSlot>& headers) {
  headers.clear();
  const char* const begin = buffer.data();
  const char* const end = begin + buffer.size();
  const char* p = begin;

  // Blank lines before the start line are skipped, and they count in head.length.
  while (p != end && (*p == '\r' || *p == '\n')) {
    if (Step s = line_end(p, end); s != Step::Ok) return status_of(s);
  }
  if (p == end) return HeadStatus::Incomplete;

  if (Step s = is_request ? request_line(p, end, head) : status_line(p, end, head); s != Step::Ok) {
    return status_of(s);
  }

  for (;;) {
    if (p == end) return HeadStatus::Incomplete;
    if (*p == '\r' || *p == '\n') {
      if (Step s = line_end(p, end); s != Step::Ok) return status_of(s);
      // The length runs from the start of the buffer through the LF of the empty line, so the body
      // begins at buffer[head.length].
      head.length = static_cast<std::size_t>(p - begin);
      return HeadStatus::Complete;
    }
    // Checked before each header line, so exactly max_headers headers succeed; with a limit of 0,
    // any header gives TooManyHeaders.
    if (headers.size() >= max_headers) return HeadStatus::TooManyHeaders;

    const char* name = p;
    p = skip_run<kToken>(p, end);
    if (p == end) return HeadStatus::Incomplete;
    // An empty name covers folded continuation lines and stray bytes alike.
    if (p == name || *p != ':') return HeadStatus::Malformed;
    const std::string_view name_view(name, static_cast<std::size_t>(p - name));
    ++p;
    while (p != end && (*p == ' ' || *p == '\t')) ++p;
    const char* value = p;
    p = skip_run<kValue>(p, end);
    const char* value_end = p;
    // A value byte outside its class that is not a line end, such as NUL, makes line_end report
    // Malformed.
    if (Step s = line_end(p, end); s != Step::Ok) return status_of(s);
    while (value_end != value && (value_end[-1] == ' ' || value_end[-1] == '\t')) --value_end;
    headers.push_back({name_view, std::string_view(value, static_cast<std::size_t>(value_end - value))});
  }
}

// Scans incrementally: offsets from earlier calls are reused, so each call must pass the same
// bytes, possibly extended. It returns the offset just past the LF of the first empty line after a
// non-empty one, or 0 while none has arrived. For "GET / HTTP/1.1\r\n\r\n" the first line ends at
// 15, the empty line is at 16 and 17, and 18 is returned.
std::size_t HeadEndScanner::scan(std::string_view buffer) noexcept {
  const char* const data = buffer.data();
  // scan_pos_ marks where a partial line was already checked for controls; after a line end
  // line_start_ lies beyond it, hence the larger of the two.
  std::size_t pos = line_start_ > scan_pos_ ? line_start_ : scan_pos_;
  for (;;) {
    const void* hit = pos < buffer.size() ? std::memchr(data + pos, '\n', buffer.size() - pos) : nullptr;
    const char* stop = hit ? static_cast<const char*>(hit) : data + buffer.size();
    // Sticky across calls, and it covers each line up to but not including its LF.
    saw_control_ = saw_control_ || has_control(data + pos, stop);
    if (!hit) {
      scan_pos_ = buffer.size();
      return 0;
    }
    const auto newline = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    const std::size_t length = newline - line_start_;
    const bool empty = length == 0 || (length == 1 && data[line_start_] == '\r');
    // Empty lines before any content are skipped, as parse_head skips them.
    if (empty && seen_line_) return newline + 1;
    seen_line_ = seen_line_ || !empty;
    line_start_ = newline + 1;
    pos = line_start_;
  }
}

}  // namespace velmor::protocol::http1
