/*
 * Extracts a model name from a URL path: the text after where.prefix, up to where.end, '/' or '?',
 * percent-decoded. A malformed escape or a decoded control character gives nullopt rather than a
 * partial name.
 */
#include "velmor/protocol/semantic/path_model.hpp"

namespace velmor::protocol::semantic {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> model_in_path(std::string_view path, ModelInPath where) {
  if (where.prefix.empty()) return std::nullopt;
  // Only the first occurrence of the prefix is used.
  const std::size_t at = path.find(where.prefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = path.substr(at + where.prefix.size());
  std::size_t stop = 0;
  while (stop < rest.size() && rest[stop] != where.end && rest[stop] != '/' && rest[stop] != '?') ++stop;
  rest = rest.substr(0, stop);
  if (rest.empty()) return std::nullopt;
  std::string model;
  model.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '%') {
      // An escape needs two characters after the %, so "ab%4" fails.
      if (i + 2 >= rest.size()) return std::nullopt;
      const int high = hex_value(rest[i + 1]);
      const int low = hex_value(rest[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // Decoding runs after the split, so %2F yields a '/' inside the name.
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    // The check applies to the decoded character, so both a raw control character and an escape
    // such as %0A are rejected.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    model.push_back(c);
  }
  return model;
}

}  // namespace velmor::protocol::semantic
