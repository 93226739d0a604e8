#include "velmor/core/json_dom_writer.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

#include "velmor/core/json_value.hpp"
#include "velmor/core/json_writer.hpp"

namespace velmor::json {
namespace {

namespace dom = simdjson::dom;

struct Entry {
  std::string_view key;
  dom::element value;
};

template <class Int>
void write_integer(Int value, std::string& out) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;  // 24 bytes hold any 64-bit integer
  out.append(buffer, end);
}

// By key, equal keys in source order. Objects are mostly small: insertion
// sort needs no buffer there, where std::stable_sort allocates one.
void sort_stably(std::vector<Entry>::iterator first, std::vector<Entry>::iterator last) {
  auto by_key = [](const Entry& a, const Entry& b) { return a.key < b.key; };
  if (last - first > 16) {
    std::stable_sort(first, last, by_key);
    return;
  }
  for (auto i = first + 1; i < last; ++i) {
    const Entry moving = *i;
    auto j = i;
    for (; j > first && by_key(moving, *(j - 1)); --j) *j = *(j - 1);
    *j = moving;
  }
}

// `scratch` holds the members of every object being written, innermost last;
// each object sorts and writes its own range and truncates it afterwards.
// Recursion depth is bounded by the parser's depth limit.
bool write_dom(dom::element element, std::string& out, std::vector<Entry>& scratch) {
  switch (element.type()) {
    case dom::element_type::STRING: write_string(element.get_string().value_unsafe(), out); return true;
    case dom::element_type::INT64: write_integer(element.get_int64().value_unsafe(), out); return true;
    case dom::element_type::UINT64: write_integer(element.get_uint64().value_unsafe(), out); return true;
    case dom::element_type::DOUBLE:
      // The shared writer owns the double format.
      return write(Value(element.get_double().value_unsafe()), out);
    case dom::element_type::BOOL: out.append(element.get_bool().value_unsafe() ? "true" : "false"); return true;
    case dom::element_type::NULL_VALUE: out.append("null"); return true;
    case dom::element_type::ARRAY: {
      out.push_back('[');
      bool first = true;
      dom::array array;
      if (element.get_array().get(array) != simdjson::SUCCESS) return false;
      for (dom::element child : array) {
        if (!first) out.push_back(',');
        first = false;
        if (!write_dom(child, out, scratch)) return false;
      }
      out.push_back(']');
      return true;
    }
    case dom::element_type::OBJECT: {
      const std::size_t base = scratch.size();
      dom::object object;
      if (element.get_object().get(object) != simdjson::SUCCESS) return false;
      for (dom::key_value_pair member : object) {
        scratch.push_back({member.key, member.value});
      }
      const std::size_t end = scratch.size();
      const auto first_it = scratch.begin() + static_cast<std::ptrdiff_t>(base);
      const bool in_order = std::adjacent_find(first_it, scratch.end(), [](const Entry& a, const Entry& b) {
                              return !(a.key < b.key);
                            }) == scratch.end();
      // Ties keep source order, so the last of a run of equal keys is the
      // one that counts.
      if (!in_order) sort_stably(first_it, scratch.end());
      out.push_back('{');
      bool first = true;
      for (std::size_t i = base; i < end; ++i) {
        // Keys in strictly ascending order repeat none.
        if (!in_order && i + 1 < end && scratch[i + 1].key == scratch[i].key) continue;
        const Entry entry = scratch[i];  // scratch may grow (and move) below
        if (!first) out.push_back(',');
        first = false;
        write_string(entry.key, out);
        out.push_back(':');
        if (!write_dom(entry.value, out, scratch)) return false;
      }
      out.push_back('}');
      scratch.resize(base);
      return true;
    }
  }
  return false;
}

}  // namespace

bool write_element(dom::element element, std::string& out) {
  thread_local std::vector<Entry> scratch;
  const std::size_t mark = out.size();
  scratch.clear();
  const bool ok = write_dom(element, out, scratch);
  if (!ok) out.resize(mark);
  // Keep the scratch small between calls.
  if (scratch.capacity() > 4096) std::vector<Entry>().swap(scratch);
  return ok;
}

}  // namespace velmor::json
