/*
 * Rebuilds a Responses API response body from its streamed events. reassemble_openai_responses
 * parses each event and takes its type from the data, or else from the event name. apply_event
 * then records it in one State: the lifecycle responses, and for each output index the added and
 * done items plus the accumulated content, summary and argument deltas. Afterwards the final
 * response, or else the last snapshot, or else an empty object, becomes the body. When that body
 * carries no usable output, item_value rebuilds each item. The maps are keyed by index, so events
 * arriving out of order still come out in ascending index order.
 */
#include "velmor/protocol/semantic/openai_responses_stream.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "velmor/core/json_dom.hpp"
#include "velmor/core/json_writer.hpp"
#include "velmor/protocol/semantic/strict_reader.hpp"

namespace velmor::protocol::semantic {
namespace {

namespace dom = simdjson::dom;

// One content part of a message item, or one summary part of a reasoning item.
struct Part {
  // refusal is set by refusal deltas and moves this part's text under the refusal key when it is
  // rebuilt.
  json::Value start;  // the part as it was added; null when only deltas named it
  std::string text;
  bool refusal = false;
};

struct Item {
  json::Value added;                // null until response.output_item.added
  std::optional<json::Value> done;  // as response.output_item.done gave it
  // Keyed by content_index and summary_index; map lookups create a part on first touch and keep
  // the parts in ascending order.
  std::map<std::int64_t, Part> content;
  std::map<std::int64_t, Part> summary;
  // Argument deltas are concatenated in arrival order.
  std::string arguments;
};

struct State {
  json::Value snapshot;  // the last lifecycle response
  // When set, final takes precedence over snapshot during reassembly.
  json::Value final;     // the response of the last completed, incomplete or failed event
  std::map<std::int64_t, Item> items;
};

std::int64_t index_member(dom::element data, std::string_view key) {
  auto value = json::member(data, key);
  // A missing or non-integer index counts as 0, so all such events merge into item or part 0.
  return value ? json::int64_of(*value).value_or(0) : 0;
}

void append_delta(std::string& out, dom::element data) {
  if (auto delta = loose_text(data, "delta")) out.append(*delta);
}

// An object member as a tree; null when it is missing or not an object.
json::Value object_member(dom::element data, std::string_view key) {
  if (auto value = loose_object(data, key)) return json::to_value(*value);
  return json::Value();
}

// operator[] creates the item on first sight, so deltas that arrive before output_item.added still
// get a slot.
Item& item_at(State& state, dom::element data) { return state.items[index_member(data, "output_index")]; }

void apply_event(State& state, std::string_view type, dom::element data) {
  constexpr std::string_view kPrefix = "response.";
  // Events outside the response. namespace are ignored.
  if (!type.starts_with(kPrefix)) return;
  type.remove_prefix(kPrefix.size());
  if (type == "output_text.delta") {
    append_delta(item_at(state, data).content[index_member(data, "content_index")].text, data);
  } else if (type == "function_call_arguments.delta") {
    append_delta(item_at(state, data).arguments, data);
  } else if (type == "refusal.delta") {
    Part& part = item_at(state, data).content[index_member(data, "content_index")];
    // The refusal flag makes the rebuilt part a refusal when its start gave no type.
    part.refusal = true;
    append_delta(part.text, data);
  } else if (type == "reasoning_summary_text.delta") {
    append_delta(item_at(state, data).summary[index_member(data, "summary_index")].text, data);
  } else if (type == "output_item.added") {
    // A later added event for the same index replaces the earlier one; an item that is not an
    // object sets the value to null.
    item_at(state, data).added = object_member(data, "item");
  } else if (type == "output_item.done") {
    // done is set only when the event carries an object item.
    if (auto item = loose_object(data, "item")) item_at(state, data).done = copy_value(*item);
  } else if (type == "content_part.added") {
    item_at(state, data).content[index_member(data, "content_index")].start = object_member(data, "part");
  } else if (type == "reasoning_summary_part.added") {
    item_at(state, data).summary[index_member(data, "summary_index")].start = object_member(data, "part");
  } else if (type == "completed" || type == "incomplete" || type == "failed") {
    // Each terminal event replaces the previous one, so the last one wins.
    if (auto response = loose_object(data, "response")) state.final = json::to_value(*response);
  } else if (type == "created" || type == "queued" || type == "in_progress") {
    if (auto response = loose_object(data, "response")) state.snapshot = json::to_value(*response);
  }
}

// `object` with `key` set to the text it already had there followed by `added`.
void extend_text(json::Value& object, std::string_view key, std::string added) {
  const json::Value* earlier = object.find(key);
  // Text already in the object comes first: a part added with text "Hel" followed by the delta
  // "lo" gives "Hello". A value that is not a string is replaced.
  if (earlier && earlier->as_string()) added.insert(0, *earlier->as_string());
  // object must hold an object; every caller passes a value built as, or replaced by, an object.
  json::set_member(*object.as_object(), key, std::move(added));
}

// The text member of an object, or nullopt.
std::optional<std::string_view> text_of(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  const std::string* text = value ? value->as_string() : nullptr;
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

json::Value part_value(Part& part, std::string_view default_type) {
  // A started part that is not an object is replaced by an empty object.
  json::Value out = part.start.as_object() ? std::move(part.start) : json::Value(json::Object{});
  std::string type(text_of(out, "type").value_or(default_type));
  // Either a refusal delta or a refusal start puts the text under refusal instead of text.
  const bool refusal = part.refusal || type == "refusal";
  extend_text(out, refusal ? "refusal" : "text", std::move(part.text));
  json::set_member(*out.as_object(), "type", std::move(type));
  return out;
}

json::Array parts_value(std::map<std::int64_t, Part>& parts, std::string_view default_type) {
  json::Array out;
  out.reserve(parts.size());
  for (auto& [index, part] : parts) {
    // Parts that saw refusal deltas default to the refusal type; a type given by the part's start
    // still takes precedence in part_value.
    out.push_back(part_value(part, part.refusal ? std::string_view("refusal") : default_type));
  }
  return out;
}

// The item as it would stand had the response not been streamed.
json::Value item_value(Item& item) {
  // A done item is returned as given; deltas gathered for it are ignored.
  if (item.done) return std::move(*item.done);
  json::Value out = item.added.as_object() ? std::move(item.added) : json::Value(json::Object{});
  json::Object& object = *out.as_object();
  if (!out.find("type")) {
    // An item that only deltas named: its kind follows from them.
    if (!item.content.empty()) {
      json::set_member(object, "type", "message");
      json::set_member(object, "role", "assistant");
    } else if (!item.summary.empty()) {
      json::set_member(object, "type", "reasoning");
    } else {
      // With no content or summary deltas, the item is taken to be a function call.
      json::set_member(object, "type", "function_call");
    }
  }
  // Rebuilt content and summaries replace any the added item carried.
  if (!item.content.empty()) json::set_member(object, "content", parts_value(item.content, "output_text"));
  if (!item.summary.empty()) json::set_member(object, "summary", parts_value(item.summary, "summary_text"));
  if (text_of(out, "type") == std::string_view("function_call")) {
    // Argument deltas are appended to any arguments the added item already carried.
    extend_text(out, "arguments", std::move(item.arguments));
  }
  return out;
}

}  // namespace

std::string reassemble_openai_responses(const std::vector<SseEvent>& events) {
  State state;
  json::DomReader reader;
  for (const auto& event : events) {
    (void)reader.read(event.data, event.padded, [&](dom::element data) {
      std::optional<std::string_view> type = loose_text(data, "type");
      // The data's own type is preferred over the SSE event name.
      if (!type && event.event) type = *event.event;
      if (type) apply_event(state, *type, data);
    });
  }

  const bool final = state.final.as_object() != nullptr;
  json::Value body = final                        ? std::move(state.final)
                     : state.snapshot.as_object() ? std::move(state.snapshot)
                                                  : json::Value(json::Object{});
  const json::Value* output = body.find("output");
  // A final response that has an output member keeps it. A snapshot always gets its output rebuilt
  // from the item events, which is an empty list when there were none.
  if (!final || !output || output->is_null()) {
    json::Array items;
    items.reserve(state.items.size());
    for (auto& [index, item] : state.items) items.push_back(item_value(item));
    // body is always an object here, since final and snapshot are chosen only when they hold one.
    json::set_member(*body.as_object(), "output", std::move(items));
  }
  // A serialization failure yields an empty string.
  return json::to_string(body).value_or(std::string());
}

}  // namespace velmor::protocol::semantic
