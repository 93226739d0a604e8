// The members a provider's response object shares in shape with the others':
// "id", "model", an array of output items, and a "usage" object holding
// "input_tokens" and "output_tokens". The provider reads the rest (its finish
// reason, its other counts) from the same root and usage elements, within the
// json::with_dom callback that produced them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/protocol/semantic/llm_semantics.hpp"
#include "velmor/protocol/semantic/strict_reader.hpp"

namespace velmor::protocol::semantic {

struct ResponseFields {
  std::optional<std::string> id, model;
  std::optional<simdjson::dom::array> items;
  std::optional<Element> usage;
  std::optional<std::int64_t> input_tokens, output_tokens;
};

// Fails `r` when `root` is not an object; `items_key` names the item array.
ResponseFields read_response_fields(StrictReader& r, Element root, std::string_view items_key);

// The id and model into the record, and the two counts when there was a
// usage object.
void fill_response_fields(LlmSemantics& record, ResponseFields& fields);

}  // namespace velmor::protocol::semantic
