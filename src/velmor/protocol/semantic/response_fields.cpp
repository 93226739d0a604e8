/*
 * read_response_fields reads a response's shared members from root through the strict reader.
 * fill_response_fields then moves the id and model into the record. It copies the token counts
 * only when a usage object was found. items and usage remain elements of the parsed document and
 * are usable only while it lives.
 */
#include "velmor/protocol/semantic/response_fields.hpp"

#include <utility>

namespace velmor::protocol::semantic {

ResponseFields read_response_fields(StrictReader& r, Element root, std::string_view items_key) {
  ResponseFields f;
  if (!root.is_object()) {
    r.fail();
    return f;
  }
  f.id = r.text_copy(root, "id");
  f.model = r.text_copy(root, "model");
  f.items = r.array(root, items_key);
  f.usage = r.object(root, "usage");
  // Without a usage object both counts stay nullopt.
  if (f.usage) {
    f.input_tokens = r.integer(*f.usage, "input_tokens");
    f.output_tokens = r.integer(*f.usage, "output_tokens");
  }
  return f;
}

void fill_response_fields(LlmSemantics& record, ResponseFields& fields) {
  // The fields' id and model are left moved-from.
  record.response_id = std::move(fields.id);
  record.response_model = std::move(fields.model);
  if (fields.usage) {
    record.input_tokens = fields.input_tokens;
    record.output_tokens = fields.output_tokens;
  }
}

}  // namespace velmor::protocol::semantic
