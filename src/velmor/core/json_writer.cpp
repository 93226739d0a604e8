#include "velmor/core/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace velmor::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::uint64_t load_word(const char* p) noexcept {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Whether any byte of `word` is a control character, '"' or '\\'.
constexpr bool needs_escape(std::uint64_t word) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
  const bool control = ((word - ones * 0x20) & ~word & highs) != 0;
  return control || has_zero(word ^ (ones * '"')) || has_zero(word ^ (ones * '\\'));
}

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

// Members sorted by key; of a repeated key only the last one stays. Ties in
// the sort keep source order, so the last of a run is the last in the source.
void sorted_members(const Object& object, std::vector<const Member*>& out) {
  out.clear();
  out.reserve(object.size());
  for (const auto& member : object) out.push_back(&member);
  std::stable_sort(out.begin(), out.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
  auto keep = out.begin();
  for (auto it = out.begin(); it != out.end(); ++it) {
    auto next = std::next(it);
    if (next != out.end() && (*next)->key == (*it)->key) continue;
    *keep++ = *it;
  }
  out.erase(keep, out.end());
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
    } else {
      std::vector<const Member*> members;
      sorted_members(*object, members);
      bool first = true;
      for (const Member* member : members) {
        if (!first) out.push_back(',');
        first = false;
        write_string(member->key, out);
        out.push_back(':');
        if (!write_value(member->value, out, depth + 1)) return false;
      }
    }
    out.push_back('}');
    return true;
  }
  out.append("null");
  return true;
}

}  // namespace

void write_string(std::string_view text, std::string& out) {
  out.push_back('"');
  std::size_t run = 0;  // start of the pending span copied verbatim
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Skip eight plain bytes at a time.
    while (i + 8 <= text.size() && !needs_escape(load_word(text.data() + i))) i += 8;
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

bool write(const Value& value, std::string& out) {
  const std::size_t mark = out.size();
  if (write_value(value, out, 0)) return true;
  out.resize(mark);
  return false;
}

std::optional<std::string> to_string(const Value& value) {
  std::string out;
  if (!write(value, out)) return std::nullopt;
  return out;
}

std::optional<Bytes> to_bytes(const Value& value) {
  auto text = to_string(value);
  if (!text) return std::nullopt;
  return Bytes(text->begin(), text->end());
}

}  // namespace velmor::json
