/*
 * Reduces a Content-Type value to its bare media type and picks a body cap from it.
 * bare_media_type drops everything from the first ';', trims ASCII whitespace and lower-cases A to
 * Z. cap_for_content_type then matches that result by prefix, or by a "+json" suffix, to choose
 * between the two caps in Limits.
 */
#include "velmor/protocol/http1/media_type.hpp"

namespace velmor::protocol {

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
}  // namespace

std::string bare_media_type(std::string_view content_type) {
  std::string_view value = content_type.substr(0, content_type.find(';'));
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  std::string bare(value);
  for (char& c : bare) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return bare;
}

std::uint64_t cap_for_content_type(std::optional<std::string_view> content_type, const Limits& limits) {
  if (!content_type) return limits.max_body_bytes;
  const std::string bare = bare_media_type(*content_type);
  const std::string_view m = bare;
  // Matching is by prefix, so "text/html" and "application/json-seq" both count as text-like. A
  // value that is empty once its parameters are cut, such as "; charset=utf-8", also counts as
  // text-like.
  const bool text_like = m.empty() || m.starts_with("application/json") || m.starts_with("text/") ||
                         m.starts_with("application/x-www-form-urlencoded") || m.starts_with("application/grpc") ||
                         m.ends_with("+json");
  return text_like ? limits.max_body_bytes : limits.max_opaque_body_bytes;
}

}  // namespace velmor::protocol
