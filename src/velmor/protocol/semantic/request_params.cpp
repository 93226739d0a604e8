/*
 * Reads a provider's sampling and request parameters, as a table of member names lists them, into
 * a RequestParams and later into the record. read_params walks the table in order, and read_param
 * reads each member with the StrictReader call for that parameter's JSON type. A value is stored
 * only while its slot is still empty. Later rows for the same parameter are still read, so a
 * wrongly typed duplicate still fails the reader. apply then moves the values that were given into
 * the record and empties the parameters, which is why it takes an rvalue.
 */
#include "velmor/protocol/semantic/request_params.hpp"

#include <utility>

#include "velmor/core/json_dom.hpp"
#include "velmor/protocol/semantic/gemini_members.hpp"

namespace velmor::protocol::semantic {
namespace {

namespace dom = simdjson::dom;

// Fills the slot only while it is empty. If the first row's member was absent, its nullopt leaves
// the slot open for a later row; once a value is stored, later rows' values are dropped.
template <class T>
void keep_first(std::optional<T>& param, std::optional<T>&& value) {
  if (!param) param = std::move(value);
}

// An array of strings, or with `text_too` also a single string (one sequence).
std::optional<std::vector<std::string>> stop_sequences(StrictReader& r, Element object, std::string_view name,
                                                       bool text_too) {
  // An absent or null member gives nullopt without failing. A repeated member has already failed
  // the reader inside any.
  auto value = r.any(object, name);
  if (!value) return std::nullopt;
  if (text_too) {
    // With text_too, "stop": "END" becomes {"END"}. Anything that is not a string falls through to
    // the array reading below.
    if (auto single = json::string_of(*value)) return std::vector<std::string>{std::string(*single)};
  }
  dom::array list;
  // Any value other than an array (or a string, with text_too), such as a number, fails the whole
  // body.
  if (value->get_array().get(list) != simdjson::SUCCESS) {
    r.fail();
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (Element element : list) {
    auto text = json::string_of(element);
    // One non-string element, as in ["a", 1], fails the whole body rather than being skipped. An
    // empty array yields an empty vector, not nullopt.
    if (!text) {
      r.fail();
      return std::nullopt;
    }
    out.emplace_back(*text);
  }
  return out;
}

// The parameter decides which typed getter reads the member. So max_tokens rejects 1024.0, while
// temperature accepts both 1 and 1.0.
void read_param(StrictReader& r, Element object, std::string_view name, Param param, RequestParams& p) {
  switch (param) {
    case Param::model: keep_first(p.model, r.text_copy(object, name)); break;
    case Param::temperature: keep_first(p.temperature, r.number(object, name)); break;
    case Param::top_p: keep_first(p.top_p, r.number(object, name)); break;
    case Param::top_k: keep_first(p.top_k, r.number(object, name)); break;
    case Param::frequency_penalty: keep_first(p.frequency_penalty, r.number(object, name)); break;
    case Param::presence_penalty: keep_first(p.presence_penalty, r.number(object, name)); break;
    case Param::max_tokens: keep_first(p.max_tokens, r.integer(object, name)); break;
    case Param::seed: keep_first(p.seed, r.integer(object, name)); break;
    case Param::choice_count: keep_first(p.choice_count, r.integer(object, name)); break;
    case Param::stop_sequences: keep_first(p.stop_sequences, stop_sequences(r, object, name, false)); break;
    case Param::stop_text_or_list: keep_first(p.stop_sequences, stop_sequences(r, object, name, true)); break;
    case Param::stream: keep_first(p.stream, r.flag(object, name)); break;
  }
}

// Writes only a value the request gave. A nullopt leaves the record's existing value alone.
template <class T>
void give(std::optional<T>& field, std::optional<T>&& param) {
  if (param) field = std::move(param);
}

}  // namespace

void read_params(StrictReader& r, Element object, std::span<const ParamMember> table, RequestParams& params) {
  for (const ParamMember& member : table) {
    // Without a snake name the single name is read directly; otherwise name_in picks which of the
    // two names to read.
    const std::string_view name =
        member.snake_name.empty() ? member.name : name_in(r, object, {member.name, member.snake_name});
    read_param(r, object, name, member.param, params);
  }
}

void RequestParams::apply(LlmSemantics& record) && {
  give(record.request_model, std::move(model));
  give(record.temperature, std::move(temperature));
  give(record.top_p, std::move(top_p));
  give(record.top_k, std::move(top_k));
  give(record.frequency_penalty, std::move(frequency_penalty));
  give(record.presence_penalty, std::move(presence_penalty));
  give(record.max_tokens, std::move(max_tokens));
  give(record.seed, std::move(seed));
  give(record.choice_count, std::move(choice_count));
  give(record.stop_sequences, std::move(stop_sequences));
  give(record.stream, std::move(stream));
}

}  // namespace velmor::protocol::semantic
