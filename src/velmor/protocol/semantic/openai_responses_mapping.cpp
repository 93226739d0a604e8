/*
 * Maps a Responses API request body and response body onto an LlmSemantics record.
 * fill_openai_responses reads the response first, then the request. Each side parses its body with
 * json::with_dom, does its strict reads through one StrictReader, and returns before writing
 * anything if any of those reads failed. Output items, whether from the response's output or
 * replayed in a later request's input, go through output_item_parts, which appends parts and
 * raises Flags when an item or part has no mapping. Input items are sorted into system parts
 * (system and developer roles) and user, assistant and tool messages before the record's builders
 * run.
 */
#include "velmor/protocol/semantic/openai_responses_mapping.hpp"

#include <utility>
#include <vector>

#include "velmor/core/json_dom.hpp"
#include "velmor/protocol/semantic/message_parts.hpp"
#include "velmor/protocol/semantic/openai_mapping.hpp"
#include "velmor/protocol/semantic/request_params.hpp"
#include "velmor/protocol/semantic/response_fields.hpp"
#include "velmor/protocol/semantic/strict_reader.hpp"

namespace velmor::protocol::semantic {
namespace {

namespace dom = simdjson::dom;

// Which side of the exchange an item is read for: function-call arguments
// that do not parse are flagged only in the response.
struct Flags {
  bool unmapped = false;
  bool args_unparsed = false;
};

// The parts of one item the model produced (in the response, or sent back to
// it in a later request's input).
void output_item_parts(Element item, std::vector<json::Value>& parts, Flags& flags) {
  // An item with no type matches no branch below, so it ends as a generic part with an empty name
  // and is marked unmapped.
  const auto type = loose_text(item, "type");
  if (type == std::string_view("message")) {
    auto content = loose_array(item, "content");
    // A message without a content array adds no part and is not flagged.
    if (!content) return;
    for (Element part : *content) {
      const auto part_type = loose_text(part, "type");
      std::optional<std::string_view> text;
      if (part_type == std::string_view("output_text")) {
        text = loose_text(part, "text");
      } else if (part_type == std::string_view("refusal")) {
        text = loose_text(part, "refusal");
      } else {
        flags.unmapped = true;
        // An unknown content part is kept as a generic part named by its type, so the message
        // still records that it existed.
        parts.push_back(generic_part(std::string(part_type.value_or(std::string_view()))));
        continue;
      }
      // Empty or missing output_text or refusal text adds no part.
      if (text && !text->empty()) parts.push_back(text_part(parsed_text(*text)));
    }
  } else if (type == std::string_view("function_call")) {
    // Missing arguments reach parse_arguments as empty text; parse_arguments reports text it
    // cannot parse through flags.args_unparsed.
    const auto arguments = loose_text(item, "arguments").value_or(std::string_view());
    parts.push_back(tool_call_part(loose_text_copy(item, "call_id"), loose_text_or_empty(item, "name"),
                                   parse_arguments(arguments, flags.args_unparsed)));
  } else if (type == std::string_view("reasoning")) {
    // before marks where this item's parts start, so the check below counts only summaries from
    // this item.
    const std::size_t before = parts.size();
    if (auto summary = loose_array(item, "summary")) {
      for (Element entry : *summary) {
        if (auto text = loose_text(entry, "text")) parts.push_back(reasoning_part(parsed_text(*text)));
      }
    }
    // Reasoning carried only encrypted, as redacted thinking is.
    if (parts.size() == before) parts.push_back(generic_part("reasoning"));
  } else if (type == std::string_view("web_search_call")) {
    // Server-side tools become server tool call parts keyed by the item id, carrying the action,
    // or the queries for file search, copied or as null.
    parts.push_back(server_tool_call_part(loose_text_copy(item, "id"), "web_search", copy_or_null(item, "action")));
  } else if (type == std::string_view("file_search_call")) {
    parts.push_back(server_tool_call_part(loose_text_copy(item, "id"), "file_search", copy_or_null(item, "queries")));
    // File search results become a separate response part under the same id, only when present and
    // not JSON null.
    if (auto results = json::member(item, "results"); results && !results->is_null()) {
      parts.push_back(server_tool_call_response_part(loose_text_copy(item, "id"), copy_value(*results)));
    }
  } else {
    flags.unmapped = true;
    parts.push_back(generic_part(std::string(type.value_or(std::string_view()))));
  }
}

// The OpenTelemetry reason for a response's status or incomplete reason.
std::optional<std::string> finish_reason_for(std::string_view reason, bool called_tools) {
  // A completed response counts as a tool call when any output item was a function_call. For
  // example, status completed with one function_call item gives tool_call.
  if (reason == "completed") return called_tools ? "tool_call" : "stop";
  if (reason == "max_output_tokens") return "length";
  if (reason == "content_filter") return "content_filter";
  if (reason == "failed") return "error";
  // Other reasons, such as in_progress, give no mapped reason, although the raw text still goes
  // into finish_reasons.
  return std::nullopt;
}

void fill_response(LlmSemantics& record, std::string_view body) {
  (void)json::with_dom(body, [&](Element root) {
    StrictReader r;
    // Every strict read comes before the first write, so the early returns leave the record as it
    // was whenever any read failed.
    ResponseFields f = read_response_fields(r, root, "output");
    if (!r.ok()) return;
    auto finish_reason = r.text_copy(root, "status");
    if (auto details = r.object(root, "incomplete_details")) {
      // incomplete_details.reason overrides status. For example, status incomplete with reason
      // max_output_tokens maps to length.
      if (auto reason = r.text_copy(*details, "reason")) finish_reason = std::move(reason);
    }
    std::optional<std::int64_t> cached_tokens, reasoning_tokens;
    if (f.usage) {
      if (auto details = r.object(*f.usage, "input_tokens_details"))
        cached_tokens = r.integer(*details, "cached_tokens");
      if (auto details = r.object(*f.usage, "output_tokens_details")) {
        reasoning_tokens = r.integer(*details, "reasoning_tokens");
      }
    }
    // This second check covers the status, incomplete_details and usage-detail reads made after
    // the first one.
    if (!r.ok()) return;

    fill_response_fields(record, f);
    // Token details are written only when usage was present; without usage, these two fields keep
    // whatever they held.
    if (f.usage) {
      record.cache_read_input_tokens = cached_tokens;
      record.reasoning_output_tokens = reasoning_tokens;
    }
    OutMsg out;
    Flags flags;
    bool called_tools = false;
    if (f.items) {
      for (Element item : *f.items) {
        // This is computed over all items before the finish reason is mapped, because a function
        // call anywhere turns completed into tool_call.
        called_tools = called_tools || loose_text(item, "type") == std::string_view("function_call");
        output_item_parts(item, out.parts, flags);
      }
    }
    if (finish_reason) {
      out.finish_reason = finish_reason_for(*finish_reason, called_tools);
      // finish_reasons keeps the raw status or reason, while the output message gets the mapped
      // value.
      record.finish_reasons = std::vector<std::string>{std::move(*finish_reason)};
    }
    // Flags only set the record's markers; they never clear a marker that is already set.
    if (flags.unmapped) record.output_messages_has_unmapped = true;
    if (flags.args_unparsed) record.tool_args_unparsed = true;
    std::vector<OutMsg> messages;
    // All output items fold into this single output message.
    messages.push_back(std::move(out));
    record.output_messages = build_output_messages(std::move(messages));
  });
}

// One content part of an input message; nullopt for no part.
std::optional<json::Value> input_content_part(Element part, bool& unmapped) {
  const auto type = loose_text(part, "type");
  if (type == std::string_view("input_text") || type == std::string_view("output_text")) {
    // output_text appears in input when earlier model output is replayed; missing text becomes an
    // empty text part.
    return text_part(loose_text_or_empty(part, "text"));
  }
  if (type == std::string_view("refusal")) return text_part(loose_text_or_empty(part, "refusal"));
  if (type == std::string_view("input_image")) {
    // A data URL becomes a blob, and any other non-empty URL stays a URI; an empty or missing URL
    // falls through to file_id.
    if (auto url = loose_text(part, "image_url"); url && !url->empty()) {
      if (auto blob = data_url_blob(*url)) return blob;
      return uri_part("image", std::string(*url));
    }
    if (auto file_id = loose_text_copy(part, "file_id")) return file_part("image", std::move(*file_id));
    // An image with neither a URL nor a file_id gives no part.
    return std::nullopt;
  }
  // Preference order: file_id first, then file_url, then file_data.
  if (type == std::string_view("input_file")) {
    if (auto file_id = loose_text_copy(part, "file_id")) return file_part("document", std::move(*file_id));
    if (auto url = loose_text(part, "file_url")) return uri_part("document", std::string(*url));
    if (auto data = loose_text(part, "file_data")) {
      if (auto blob = data_url_blob(*data)) return blob;
      // file_data that is not a data URL is kept raw as a document blob with no media type.
      return blob_part("document", std::nullopt, std::string(*data));
    }
    return std::nullopt;
  }
  if (type == std::string_view("input_audio")) {
    auto audio = loose_object(part, "input_audio");
    std::string format = audio ? loose_text_or_empty(*audio, "format") : std::string();
    // The media type is built from format: format wav gives audio/wav, while a missing format
    // gives just audio/.
    return blob_part("audio", "audio/" + format, audio ? loose_text_or_empty(*audio, "data") : std::string());
  }
  unmapped = true;
  return generic_part(std::string(type.value_or(std::string_view())));
}

// Collects all input items of one request; system_parts gathers instructions first, then system
// and developer content in input order.
struct InputFields {
  std::vector<json::Value> system_parts;
  std::vector<InMsg> messages;
  bool unmapped = false;
};

void read_input_message(Element item, InputFields& in) {
  const std::string_view role = loose_text(item, "role").value_or(std::string_view());
  auto content = json::member(item, "content");
  const bool system = role == "system" || role == "developer";
  std::vector<json::Value> parts;
  if (auto text = content ? json::string_of(*content) : std::nullopt) {
    // An empty string still gives a part for system roles but none for other roles; a user message
    // with empty text is still added, with no parts.
    if (system || !text->empty()) parts.push_back(text_part(parsed_text(*text)));
  } else if (auto items = loose_array(item, "content")) {
    for (Element part : *items) {
      if (auto made = input_content_part(part, in.unmapped)) parts.push_back(std::move(*made));
    }
  }
  if (system) {
    for (auto& part : parts) in.system_parts.push_back(std::move(part));
  } else if (role == "user" || role == "assistant") {
    in.messages.push_back(InMsg{std::string(role), std::move(parts)});
  }
}

void read_input_item(Element item, InputFields& in) {
  const auto type = loose_text(item, "type");
  // A message may leave out its type.
  if (type == std::string_view("message") || (!type && loose_text(item, "role"))) {
    read_input_message(item, in);
    return;
  }
  if (type == std::string_view("function_call_output")) {
    // Each function output becomes its own tool-role message, with the output copied or null.
    InMsg message{"tool", {}};
    message.parts.push_back(tool_call_response_part(loose_text_copy(item, "call_id"), copy_or_null(item, "output")));
    in.messages.push_back(std::move(message));
    return;
  }
  // Anything else was produced by the model in an earlier turn.
  InMsg message{"assistant", {}};
  Flags flags;  // request-side arguments that do not parse are not flagged
  output_item_parts(item, message.parts, flags);
  // Only the unmapped flag is carried over from output_item_parts.
  if (flags.unmapped) in.unmapped = true;
  in.messages.push_back(std::move(message));
}

// Request members that read_params reads into RequestParams.
constexpr ParamMember kRequestParams[] = {
    {"max_output_tokens", Param::max_tokens},  // not "max_tokens", as chat completions name it
    {"model", Param::model},
    {"temperature", Param::temperature},
    {"top_p", Param::top_p},
    {"stream", Param::stream},
};

void fill_request(LlmSemantics& record, std::string_view body) {
  (void)json::with_dom(body, [&](Element root) {
    // A root that is not an object leaves the record unchanged.
    if (!root.is_object()) return;
    StrictReader r;
    RequestParams params;
    read_params(r, root, kRequestParams, params);
    auto instructions = r.text(root, "instructions");
    auto input = r.any(root, "input");
    // A failed read of any of these members returns before anything is written.
    if (!r.ok()) return;

    InputFields in;
    // Instructions go in first, so they come before system-role message content in system_parts.
    if (instructions) in.system_parts.push_back(text_part(parsed_text(*instructions)));
    if (input) {
      dom::array items;
      // A plain-text input becomes one user message; empty text gives a message with no parts.
      if (auto text = json::string_of(*input)) {
        InMsg message{"user", {}};
        if (!text->empty()) message.parts.push_back(text_part(parsed_text(*text)));
        in.messages.push_back(std::move(message));
      } else if (input->get_array().get(items) == simdjson::SUCCESS) {
        for (Element item : items) read_input_item(item, in);
      }
    }

    // Parameters are applied only here, after every read has succeeded.
    std::move(params).apply(record);
    record.system_instructions = build_system_instructions(std::move(in.system_parts));
    record.input_messages = build_input_messages(std::move(in.messages));
    if (in.unmapped) record.input_messages_has_unmapped = true;
  });
}

}  // namespace

void fill_openai_responses(LlmSemantics& record, std::string_view request, std::string_view response) {
  // The two fills are independent, so a response body that cannot be read still lets the request
  // fill, and the reverse.
  fill_response(record, response);
  fill_request(record, request);
}

}  // namespace velmor::protocol::semantic
