/*
 * Builds OpenTelemetry GenAI message parts as json::Value objects, and serialises lists of them
 * into the JSON text stored on LlmSemantics. Every builder pushes its members in alphabetical key
 * order, so the writer receives them sorted. Optional members are left out rather than written as
 * null. The build_* functions wrap parts into messages, drop entries with nothing to show, and
 * return nullopt when the list ends up empty. Two helpers map provider finish reasons and media
 * types to their OpenTelemetry names.
 */
#include "velmor/protocol/semantic/message_parts.hpp"

#include <utility>

#include "velmor/core/json_writer.hpp"

namespace velmor::protocol::semantic {

// Members are given in key order so the writer finds them already sorted.
// (Not an initializer list: that would copy every member, parts and texts
// included.)
template <class... Members>
json::Object object_of(Members&&... members) {
  // The members are pushed in argument order, so callers must pass them already sorted by key.
  json::Object out;
  out.reserve(sizeof...(Members));
  (out.push_back(std::forward<Members>(members)), ...);
  return out;
}

json::Value text_part(json::Value content) {
  return object_of(json::Member{"content", std::move(content)}, json::Member{"type", "text"});
}

// The reserve covers the maximum of four members, and the id is omitted when absent. Keys run
// arguments, id, name, type.
json::Value tool_call_part(std::optional<std::string> id, std::string name, json::Value arguments) {
  json::Object part;
  part.reserve(4);
  part.push_back({"arguments", std::move(arguments)});
  if (id) part.push_back({"id", std::move(*id)});
  part.push_back({"name", std::move(name)});
  part.push_back({"type", "tool_call"});
  return part;
}

json::Value tool_call_response_part(std::optional<std::string> id, json::Value response) {
  json::Object part;
  part.reserve(3);
  if (id) part.push_back({"id", std::move(*id)});
  part.push_back({"response", std::move(response)});
  part.push_back({"type", "tool_call_response"});
  return part;
}

// mime_type is left out entirely when nullopt, as for an inlineData part without a mimeType.
json::Value blob_part(std::string modality, std::optional<std::string> mime_type, std::string content) {
  json::Object part;
  part.reserve(4);
  part.push_back({"content", std::move(content)});
  if (mime_type) part.push_back({"mime_type", std::move(*mime_type)});
  part.push_back({"modality", std::move(modality)});
  part.push_back({"type", "blob"});
  return part;
}

json::Value uri_part(std::string modality, std::string uri) {
  return object_of(json::Member{"modality", std::move(modality)}, json::Member{"type", "uri"},
                   json::Member{"uri", std::move(uri)});
}

// The optional id is omitted when absent, and the remaining keys stay in sorted order.
json::Value server_tool_call_part(std::optional<std::string> id, std::string name, json::Value call) {
  json::Object part;
  part.reserve(4);
  if (id) part.push_back({"id", std::move(*id)});
  part.push_back({"name", std::move(name)});
  part.push_back({"server_tool_call", std::move(call)});
  part.push_back({"type", "server_tool_call"});
  return part;
}

json::Value server_tool_call_response_part(std::optional<std::string> id, json::Value response) {
  json::Object part;
  part.reserve(3);
  if (id) part.push_back({"id", std::move(*id)});
  part.push_back({"server_tool_call_response", std::move(response)});
  part.push_back({"type", "server_tool_call_response"});
  return part;
}

json::Value reasoning_part(json::Value content) {
  return object_of(json::Member{"content", std::move(content)}, json::Member{"type", "reasoning"});
}

json::Value file_part(std::string modality, std::string file_id) {
  return object_of(json::Member{"file_id", std::move(file_id)}, json::Member{"modality", std::move(modality)},
                   json::Member{"type", "file"});
}

json::Value generic_part(std::string type) { return object_of(json::Member{"type", std::move(type)}); }

// For example, [{user, no parts}, {user, one text}] gives a one-element array. If every message is
// empty, the result is nullopt rather than "[]".
std::optional<std::string> build_input_messages(std::vector<InMsg> messages) {
  json::Array out;
  for (auto& message : messages) {
    if (message.parts.empty()) continue;
    out.push_back(object_of(json::Member{"parts", json::Array(std::move(message.parts))},
                            json::Member{"role", std::move(message.role)}));
  }
  if (out.empty()) return std::nullopt;
  return json::to_string(json::Value(std::move(out)));
}

// A message survives with only a finish reason. For example, a candidate with reason "stop" and no
// parts gives {"finish_reason":"stop","parts":[],"role":"assistant"}. The role is always
// "assistant".
std::optional<std::string> build_output_messages(std::vector<OutMsg> messages) {
  json::Array out;
  for (auto& message : messages) {
    if (message.parts.empty() && !message.finish_reason) continue;
    json::Object object;
    object.reserve(3);
    if (message.finish_reason) object.push_back({"finish_reason", std::move(*message.finish_reason)});
    object.push_back({"parts", json::Array(std::move(message.parts))});
    object.push_back({"role", "assistant"});
    out.push_back(std::move(object));
  }
  if (out.empty()) return std::nullopt;
  return json::to_string(json::Value(std::move(out)));
}

// An empty list gives nullopt, so system_instructions stays absent.
std::optional<std::string> build_system_instructions(std::vector<json::Value> parts) {
  if (parts.empty()) return std::nullopt;
  return json::to_string(json::Value(json::Array(std::move(parts))));
}

// The generic reasons map for every provider. Anthropic-specific ones map only for "anthropic".
// For example, ("anthropic","end_turn") gives "stop", ("openai","end_turn") gives nullopt, and
// ("openai","tool_calls") gives "tool_call".
std::optional<std::string> finish_reason_to_otel(std::string_view provider, std::string_view reason) {
  if (reason == "stop" || reason == "length" || reason == "content_filter") return std::string(reason);
  if (reason == "tool_calls" || reason == "function_call") return "tool_call";
  if (provider != "anthropic") return std::nullopt;
  if (reason == "end_turn" || reason == "stop_sequence") return "stop";
  if (reason == "max_tokens") return "length";
  if (reason == "tool_use") return "tool_call";
  if (reason == "refusal") return "content_filter";
  return std::nullopt;
}

// A case-sensitive prefix test. For example, "image/png" gives "image", while "IMAGE/PNG",
// "application/pdf" and "" all give "document".
std::string_view modality_for_media_type(std::string_view media_type) {
  if (media_type.starts_with("image/")) return "image";
  if (media_type.starts_with("audio/")) return "audio";
  if (media_type.starts_with("video/")) return "video";
  return "document";
}

}  // namespace velmor::protocol::semantic
