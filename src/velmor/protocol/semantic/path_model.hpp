// The model an endpoint names in its path rather than in the request body
// (".../models/{model}:generateContent", "/model/{id}/converse").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmor::protocol::semantic {

// Where a path names the model: the segment after `prefix`, up to `end`, '/',
// '?' or the end of the path. An empty prefix: the path names no model.
struct ModelInPath {
  std::string_view prefix;
  char end = '/';
};

// The segment percent-decoded; nullopt when the prefix is missing, the segment
// is empty, or an escape is malformed or decodes to a control byte.
std::optional<std::string> model_in_path(std::string_view path, ModelInPath where);

}  // namespace velmor::protocol::semantic
