// The sampling and request parameters of a model request. Every provider
// keeps them under its own member names, in its own places ("options",
// "generationConfig", "inferenceConfig" ...), so each mapping declares where
// in a table:
//
//   constexpr ParamMember kOptions[] = {
//       {"temperature", Param::temperature},
//       {"num_predict", Param::max_tokens},
//       {"stop", Param::stop_sequences},
//   };
//   if (auto options = r.object(root, "options")) read_params(r, *options, kOptions, params);
//
// and reading, typing and copying into the record live here once. The
// members are read with the strict reader: a member of another JSON type
// spoils the whole request, null counts as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/protocol/semantic/llm_semantics.hpp"
#include "velmor/protocol/semantic/strict_reader.hpp"

namespace velmor::protocol::semantic {

// A parameter, and with it the JSON type its member must have.
enum class Param {
  model,              // string
  temperature,        // number
  top_p,              // number
  top_k,              // number (read as a float, as the record keeps it)
  frequency_penalty,  // number
  presence_penalty,   // number
  max_tokens,         // integer
  seed,               // integer
  choice_count,       // integer
  stop_sequences,     // array of strings
  stop_text_or_list,  // one string (a single sequence) or an array of strings
  stream,             // boolean
};

// Where a provider keeps one parameter: the member's name in its object.
// Google's servers take a member under its snake_case name as well; where
// that differs it is `snake_name`, and an object giving both is unreadable.
struct ParamMember {
  std::string_view name;
  Param param;
  std::string_view snake_name = {};
};

struct RequestParams {
  std::optional<std::string> model;
  std::optional<double> temperature, top_p, top_k, frequency_penalty, presence_penalty;
  std::optional<std::int64_t> max_tokens, seed, choice_count;
  std::optional<std::vector<std::string>> stop_sequences;
  std::optional<bool> stream;

  // Moves the parameters the request gave into the record; the record keeps
  // its own value of the others.
  void apply(LlmSemantics& record) &&;
};

// Reads the table's members of `object` into `params`. Where two members give
// one parameter, the one listed first wins when present; both are read (and
// type-checked).
void read_params(StrictReader& r, Element object, std::span<const ParamMember> table, RequestParams& params);

}  // namespace velmor::protocol::semantic
