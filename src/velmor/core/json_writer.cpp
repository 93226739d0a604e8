#include "velmor/core/json_writer.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmor::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

inline bool must_escape(unsigned char c) noexcept { return c < 0x20 || c == '"' || c == '\\'; }

#if !defined(__SSE2__)
// The first byte in [p, end) that must be escaped, or `end`.
const char* find_escape(const char* p, const char* end) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes at a time: the lowest flagged byte is exact (a borrow only
    // runs upwards from a byte that is flagged itself).
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    for (; end - p >= 8; p += 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      const std::uint64_t quotes = word ^ (kOnes * '"');
      const std::uint64_t backslashes = word ^ (kOnes * '\\');
      const std::uint64_t hits = ((word - kOnes * 0x20) | (quotes - kOnes) | (backslashes - kOnes)) & ~word & kHigh;
      if (hits != 0) return p + std::countr_zero(hits) / 8;
    }
  }
  while (p != end && !must_escape(static_cast<unsigned char>(*p))) ++p;
  return p;
}
#endif

template <class Int>
void write_integer(Int value, std::string& out) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;  // 24 bytes hold any 64-bit integer
  out.append(buffer, end);
}

bool write_double(double value, std::string& out) {
  if (!std::isfinite(value)) return false;
  char buffer[40];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return false;
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  out.append(text);
  if (text.find_first_of(".e") == std::string_view::npos) out.append(".0");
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
  out.append("null");
  return true;
}

// Roughly the written size of `value` (exact for raw values and for texts
// without escapes); cut off at the depth the writer refuses.
std::size_t size_estimate(const Value& value, std::size_t depth) {
  if (depth >= kMaxWriteDepth) return 0;
  if (const auto* s = value.as_string()) return s->size() + s->size() / 16 + 2;
  if (const auto* raw = value.as_raw()) return raw->text.size();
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

#if defined(__SSE2__)

void write_string(std::string_view text, std::string& out) {
  // Written through a pointer into a block on the stack, appended to `out`
  // whenever it fills: each 16-byte block of the text is stored whole, then
  // the part after its first escape is overwritten. The stack block stays
  // under the size from which the C library copies byte by byte.
  constexpr std::ptrdiff_t kFlushAt = 3968;
  char buffer[kFlushAt + 128];
  char* dst = buffer;
  auto flush = [&] {
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    dst = buffer;
  };
  auto write_escape = [&](unsigned char c) {
    *dst++ = '\\';
    switch (c) {
      case '"': *dst++ = '"'; break;
      case '\\': *dst++ = '\\'; break;
      case '\b': *dst++ = 'b'; break;
      case '\f': *dst++ = 'f'; break;
      case '\n': *dst++ = 'n'; break;
      case '\r': *dst++ = 'r'; break;
      case '\t': *dst++ = 't'; break;
      default: {
        const char escape[] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        std::memcpy(dst, escape, sizeof escape);
        dst += sizeof escape;
      }
    }
  };
  // Room for a few escapes too, so a long text is not copied again midway.
  if (text.size() > kFlushAt) out.reserve(out.size() + text.size() + text.size() / 16 + 2);
  const char* p = text.data();
  const char* const end = p + text.size();
  *dst++ = '"';
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1f);
  while (end - p >= 16) {
    if (dst - buffer >= kFlushAt) flush();  // one block writes at most 16 + 6 bytes
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
    // v <= 0x1f (unsigned) exactly when max(v, 0x1f) == 0x1f.
    const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                      _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max));
    const int mask = _mm_movemask_epi8(hits);
    if (mask == 0) {
      p += 16;
      dst += 16;
      continue;
    }
    const int first = __builtin_ctz(static_cast<unsigned>(mask));
    dst += first;
    p += first;
    write_escape(static_cast<unsigned char>(*p++));
  }
  if (dst - buffer >= kFlushAt) flush();  // the tail writes at most 15 * 6 + 1 bytes
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (must_escape(c)) {
      write_escape(c);
    } else {
      *dst++ = static_cast<char>(c);
    }
  }
  *dst++ = '"';
  flush();
}

#else

void write_string(std::string_view text, std::string& out) {
  // Room for a few escapes too, so a long text is not copied again midway.
  out.reserve(out.size() + text.size() + text.size() / 16 + 2);
  out.push_back('"');
  const char* run = text.data();  // start of the pending span copied verbatim
  const char* const end = run + text.size();
  for (const char* p = find_escape(run, end); p != end; p = find_escape(run, end)) {
    out.append(run, static_cast<std::size_t>(p - run));
    const auto c = static_cast<unsigned char>(*p);
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out.append(escape, sizeof escape);
      }
    }
    run = p + 1;
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out.push_back('"');
}

#endif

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
