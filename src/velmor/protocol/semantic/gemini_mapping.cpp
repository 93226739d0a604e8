/*
 * Maps one Google generateContent exchange into an LlmSemantics record. The response is read
 * first, then the request. Each body is read by a StrictReader into a plain struct, and the record
 * is touched only when that read succeeds. Parts are then turned into OpenTelemetry message parts
 * by content_part, using the message_parts.hpp builders. One `unmapped` flag is shared by every
 * part of a body, so a single unknown part anywhere marks the whole message list. The DOM arrays
 * kept in the structs point into the parsed document, so all mapping happens inside the with_dom
 * callback.
 */
#include "velmor/protocol/semantic/gemini_mapping.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmor/core/json_dom.hpp"
#include "velmor/protocol/semantic/gemini_members.hpp"
#include "velmor/protocol/semantic/message_parts.hpp"
#include "velmor/protocol/semantic/request_params.hpp"
#include "velmor/protocol/semantic/strict_reader.hpp"

namespace velmor::protocol::semantic {
namespace {

namespace dom = simdjson::dom;

// Members of a part that qualify its content rather than carry it.
constexpr std::string_view kPartQualifiers[] = {"thought",       "thoughtSignature", "thought_signature",
                                                "videoMetadata", "video_metadata",   "partMetadata",
                                                "part_metadata"};

// A plain linear scan over the seven names. Qualifiers never decide a part's type.
bool is_qualifier(std::string_view key) {
  for (auto qualifier : kPartQualifiers) {
    if (key == qualifier) return true;
  }
  return false;
}

// A part that carries none of the mapped kinds: generic, typed by the member
// that carries its content ("executableCode"); nullopt for a part with no
// content at all.
std::optional<json::Value> unmapped_part(Element part, bool& unmapped) {
  // A part that is not an object still counts: it becomes a generic part with an empty type, and
  // it is flagged as unmapped.
  dom::object object;
  if (part.get_object().get(object) != simdjson::SUCCESS) {
    unmapped = true;
    return generic_part(std::string());
  }
  // The first member that is not a qualifier names the type, in body order. For example,
  // {"thought":true,"executableCode":{..}} gives generic_part("executableCode"). A part with only
  // qualifiers is dropped and does not set the flag.
  for (auto field : object) {
    if (is_qualifier(field.key)) continue;
    unmapped = true;
    return generic_part(std::string(field.key));
  }
  return std::nullopt;
}

// One part of a request or response content. A response drops empty texts.
std::optional<json::Value> content_part(Element part, bool response, bool& unmapped) {
  // Text is tested first, so a part with both "text" and "functionCall" maps as text. Only a
  // request keeps empty texts. "thought" must be the boolean true to make a reasoning part; false,
  // a string or absent gives a plain text part.
  if (auto text = loose_text(part, "text")) {
    if (response && text->empty()) return std::nullopt;
    const auto thought = json::member(part, "thought");
    bool is_thought = false;
    if (thought && thought->get_bool().get(is_thought) == simdjson::SUCCESS && is_thought) {
      return reasoning_part(parsed_text(*text));
    }
    return text_part(parsed_text(*text));
  }
  // An absent name becomes the empty string. An id is carried only when the call gives one.
  if (auto call = loose_member_object(part, kFunctionCall)) {
    return tool_call_part(loose_text_copy(*call, "id"), loose_text_or_empty(*call, "name"),
                          copy_or_null(*call, "args"));
  }
  if (auto answer = loose_member_object(part, kFunctionResponse)) {
    return tool_call_response_part(loose_text_copy(*answer, "id"), copy_or_null(*answer, "response"));
  }
  // Without a mimeType the modality comes from the empty string, which is "document", and the blob
  // part then has no mime_type member.
  if (auto blob = loose_member_object(part, kInlineData)) {
    std::optional<std::string> mime_type;
    if (auto text = loose_member_text(*blob, kMimeType)) mime_type = std::string(*text);
    std::string modality(modality_for_media_type(mime_type.value_or(std::string())));
    return blob_part(std::move(modality), std::move(mime_type), loose_text_or_empty(*blob, "data"));
  }
  // Missing members fall back the same way: modality "document" and an empty uri.
  if (auto file = loose_member_object(part, kFileData)) {
    const std::string_view mime_type = loose_member_text(*file, kMimeType).value_or(std::string_view());
    return uri_part(std::string(modality_for_media_type(mime_type)),
                    std::string(loose_member_text(*file, kFileUri).value_or(std::string_view())));
  }
  return unmapped_part(part, unmapped);
}

// Absent parts give no parts at all. Parts that map to nothing (an empty response text, a
// qualifier-only object) are skipped. `unmapped` is only ever set here, never cleared.
std::vector<json::Value> content_parts(std::optional<dom::array> parts, bool response, bool& unmapped) {
  std::vector<json::Value> out;
  if (!parts) return out;
  for (Element part : *parts) {
    if (auto mapped = content_part(part, response, unmapped)) out.push_back(std::move(*mapped));
  }
  return out;
}

// Google's finish reasons in OpenTelemetry form; others are kept as sent.
std::string finish_reason_for_otel(std::string_view reason) {
  if (reason == "STOP") return "stop";
  if (reason == "MAX_TOKENS") return "length";
  if (reason == "SAFETY" || reason == "RECITATION" || reason == "BLOCKLIST" || reason == "PROHIBITED_CONTENT" ||
      reason == "SPII" || reason == "IMAGE_SAFETY" || reason == "IMAGE_PROHIBITED_CONTENT") {
    return "content_filter";
  }
  if (reason == "MALFORMED_FUNCTION_CALL" || reason == "UNEXPECTED_TOOL_CALL" || reason == "TOO_MANY_TOOL_CALLS") {
    return "error";
  }
  return std::string(reason);
}

// `parts` is a view into the parsed document and is valid only inside the with_dom callback that
// produced it.
struct Candidate {
  std::optional<dom::array> parts;
  std::optional<std::string> finish_reason;
};

// has_usage tells an absent usageMetadata apart from one that is present but lacks some counts.
struct ResponseFields {
  std::vector<Candidate> candidates;
  std::optional<std::string> response_id, model_version;
  bool has_usage = false;
  std::optional<std::int64_t> prompt, candidates_tokens, cached, thoughts;
};

// A non-object root or candidate fails the whole read. The loop stops at the first bad candidate,
// and the ok() check then discards everything gathered so far.
void read_response(StrictReader& r, Element root, ResponseFields& f) {
  if (!root.is_object()) {
    r.fail();
    return;
  }
  if (auto candidates = r.array(root, "candidates")) {
    for (Element entry : *candidates) {
      if (!entry.is_object()) {
        r.fail();
        return;
      }
      Candidate& candidate = f.candidates.emplace_back();
      if (auto content = r.object(entry, "content")) candidate.parts = r.array(*content, "parts");
      candidate.finish_reason = strict_text_copy(r, entry, kFinishReason);
    }
  }
  // Each lookup goes through name_in, so an object giving both the camelCase and the snake_case
  // spelling fails the read.
  f.response_id = strict_text_copy(r, root, kResponseId);
  f.model_version = strict_text_copy(r, root, kModelVersion);
  if (auto usage = strict_object(r, root, kUsageMetadata)) {
    f.has_usage = true;
    f.prompt = strict_integer(r, *usage, kPromptTokenCount);
    f.candidates_tokens = strict_integer(r, *usage, kCandidatesTokenCount);
    f.cached = strict_integer(r, *usage, kCachedContentTokenCount);
    f.thoughts = strict_integer(r, *usage, kThoughtsTokenCount);
  }
}

// Nothing is written unless the strict read succeeded. A body that fails the read leaves every
// response field of the record as it was.
void fill_response(LlmSemantics& record, std::string_view body) {
  (void)json::with_dom(body, [&](Element root) {
    StrictReader r;
    ResponseFields f;
    read_response(r, root, f);
    if (!r.ok()) return;

    record.response_id = std::move(f.response_id);
    record.response_model = std::move(f.model_version);
    // When usageMetadata is present, all four counts are assigned, and a count missing inside it
    // becomes nullopt. When usageMetadata is absent, none of them are touched.
    if (f.has_usage) {
      record.input_tokens = f.prompt;
      record.output_tokens = f.candidates_tokens;
      record.cache_read_input_tokens = f.cached;
      record.reasoning_output_tokens = f.thoughts;
    }
    std::vector<std::string> reasons;
    std::vector<OutMsg> messages;
    bool unmapped = false;
    // Each candidate gives one output message, in candidate order. For example, finishReason
    // "STOP" puts "STOP" in finish_reasons and "stop" on that candidate's message.
    for (Candidate& candidate : f.candidates) {
      OutMsg out{content_parts(candidate.parts, true, unmapped), std::nullopt};
      if (candidate.finish_reason) {
        out.finish_reason = finish_reason_for_otel(*candidate.finish_reason);
        reasons.push_back(std::move(*candidate.finish_reason));
      }
      messages.push_back(std::move(out));
    }
    // finish_reasons stays absent, rather than an empty list, when no candidate gives a reason.
    if (!reasons.empty()) record.finish_reasons = std::move(reasons);
    if (unmapped) record.output_messages_has_unmapped = true;
    // Candidates with neither parts nor a reason are dropped there. If none remain,
    // output_messages becomes nullopt.
    record.output_messages = build_output_messages(std::move(messages));
  });
}

// The role of a request content; Google's "model" is the OpenTelemetry
// "assistant", and a content without one is the user's.
std::string role_of(Element content) {
  const auto role = loose_text(content, "role");
  if (!role || role->empty()) return "user";
  if (*role == "model") return "assistant";
  return std::string(*role);
}

// Maps generationConfig members to record parameters; the third name, given only where it differs,
// is the snake_case spelling. For example, maxOutputTokens fills max_tokens and candidateCount
// fills choice_count.
constexpr ParamMember kGenerationConfigParams[] = {
    {"temperature", Param::temperature},
    {"topP", Param::top_p, "top_p"},
    {"topK", Param::top_k, "top_k"},
    {"presencePenalty", Param::presence_penalty, "presence_penalty"},
    {"frequencyPenalty", Param::frequency_penalty, "frequency_penalty"},
    {"maxOutputTokens", Param::max_tokens, "max_output_tokens"},
    {"candidateCount", Param::choice_count, "candidate_count"},
    {"seed", Param::seed},
    {"stopSequences", Param::stop_sequences, "stop_sequences"},
};

struct RequestFields {
  std::optional<dom::array> contents;
  std::optional<Element> system;
  RequestParams params;
};

// All three request members are read before anything is applied. A failure in any of them, such as
// a generationConfig value the reader rejects, leaves parameters, system instructions and messages
// all unset.
void fill_request(LlmSemantics& record, std::string_view body) {
  (void)json::with_dom(body, [&](Element root) {
    if (!root.is_object()) return;
    StrictReader r;
    RequestFields f;
    f.contents = r.array(root, "contents");
    f.system = strict_any(r, root, kSystemInstruction);
    if (auto config = strict_object(r, root, kGenerationConfig)) {
      read_params(r, *config, kGenerationConfigParams, f.params);
    }
    if (!r.ok()) return;

    std::move(f.params).apply(record);

    bool unmapped = false;
    // A systemInstruction given as a bare string becomes one text part. Otherwise it is read as a
    // Content with "parts". Unmapped system parts raise input_messages_has_unmapped, because the
    // flag is shared with the contents.
    if (f.system) {
      std::vector<json::Value> system_parts;
      if (auto text = json::string_of(*f.system)) {
        system_parts.push_back(text_part(parsed_text(*text)));
      } else {
        system_parts = content_parts(loose_array(*f.system, "parts"), false, unmapped);
      }
      record.system_instructions = build_system_instructions(std::move(system_parts));
    }
    if (f.contents) {
      std::vector<InMsg> inputs;
      // Every content gives an InMsg even when it has no parts. build_input_messages drops the
      // empty ones, and returns nullopt when nothing is left.
      for (Element content : *f.contents) {
        inputs.push_back(InMsg{role_of(content), content_parts(loose_array(content, "parts"), false, unmapped)});
      }
      record.input_messages = build_input_messages(std::move(inputs));
    }
    if (unmapped) record.input_messages_has_unmapped = true;
  });
}

}  // namespace

// `stream` is set after both fills, so it always reflects the method called and not anything read
// from the bodies.
void fill_gemini(LlmSemantics& record, std::string_view request, std::string_view response) {
  fill_response(record, response);
  fill_request(record, request);
  record.stream = false;
}

// Same order as fill_gemini. A response folded from a stream is read exactly like a plain one.
void fill_gemini_streaming(LlmSemantics& record, std::string_view request, std::string_view response) {
  fill_response(record, response);
  fill_request(record, request);
  record.stream = true;
}

}  // namespace velmor::protocol::semantic
