#include "velmor/core/json_dom_writer.hpp"

#include <algorithm>
#include <cstddef>

namespace velmor::json {
namespace {

namespace dom = simdjson::dom;
using Member = DomWriter::Member;

// Buffers kept between texts, at most; a larger text leaves them to be freed.
constexpr std::size_t kRetainedBytes = std::size_t{64} * 1024;

// By key, equal keys in source order. Objects are mostly small: insertion
// sort needs no buffer there, where std::stable_sort allocates one.
void sort_stably(Member* first, Member* last) {
  auto by_key = [](const Member& a, const Member& b) { return key_less(a.key, b.key); };
  if (last - first > 16) {
    std::stable_sort(first, last, by_key);
    return;
  }
  for (Member* i = first + 1; i < last; ++i) {
    const Member moving = *i;
    Member* j = i;
    for (; j > first && by_key(moving, *(j - 1)); --j) *j = *(j - 1);
    *j = moving;
  }
}

// `members` holds the members of every object being written, innermost last;
// each object sorts and writes its own range and truncates it afterwards.
// Recursion depth is bounded by the parser's depth limit.
bool write_dom(dom::element element, WriteBuffer& out, std::vector<Member>& members) {
  switch (element.type()) {
    case dom::element_type::STRING: append_string(out, element.get_string().value_unsafe()); return true;
    case dom::element_type::INT64: append_integer(out, element.get_int64().value_unsafe()); return true;
    case dom::element_type::UINT64: append_integer(out, element.get_uint64().value_unsafe()); return true;
    case dom::element_type::DOUBLE: return append_double(out, element.get_double().value_unsafe());
    case dom::element_type::BOOL: out.append(element.get_bool().value_unsafe() ? "true" : "false"); return true;
    case dom::element_type::NULL_VALUE: out.append("null"); return true;
    case dom::element_type::ARRAY: {
      const dom::array array = element.get_array().value_unsafe();
      out.push_back('[');
      bool first = true;
      for (dom::element child : array) {
        if (!first) out.push_back(',');
        first = false;
        if (!write_dom(child, out, members)) return false;
      }
      out.push_back(']');
      return true;
    }
    case dom::element_type::OBJECT: {
      const dom::object object = element.get_object().value_unsafe();
      const std::size_t base = members.size();
      for (dom::key_value_pair member : object) {
        members.push_back({member.key, member.value});
      }
      const std::size_t end = members.size();
      const auto first_it = members.begin() + static_cast<std::ptrdiff_t>(base);
      const bool in_order = std::adjacent_find(first_it, members.end(), [](const Member& a, const Member& b) {
                              return !key_less(a.key, b.key);
                            }) == members.end();
      // Ties keep source order, so the last of a run of equal keys is the
      // one that counts.
      if (!in_order) sort_stably(members.data() + base, members.data() + end);
      out.push_back('{');
      bool first = true;
      for (std::size_t i = base; i < end; ++i) {
        // Keys in strictly ascending order repeat none.
        if (!in_order && i + 1 < end && members[i + 1].key == members[i].key) continue;
        const Member member = members[i];  // members may grow (and move) below
        append_key(out, member.key, !first);
        first = false;
        if (!write_dom(member.value, out, members)) return false;
      }
      out.push_back('}');
      members.resize(base);
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string_view> DomWriter::write(dom::element element) {
  out_.clear();
  members_.clear();
  if (!write_dom(element, out_, members_)) return std::nullopt;
  return out_.view();
}

void DomWriter::shrink_above(std::size_t bytes) noexcept {
  out_.shrink_above(bytes);
  if (members_.capacity() * sizeof(Member) > bytes) std::vector<Member>().swap(members_);
}

bool write_element(dom::element element, std::string& out) {
  thread_local DomWriter writer;
  const auto text = writer.write(element);
  if (text) out.append(*text);
  writer.shrink_above(kRetainedBytes);
  return text.has_value();
}

}  // namespace velmor::json
