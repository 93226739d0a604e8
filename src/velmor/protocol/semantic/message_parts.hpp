// Input and output messages in OpenTelemetry generative-AI form: typed parts,
// the messages made of them, the JSON texts stored in LlmSemantics, and the
// mapping of provider finish reasons.
//
// A part is a JSON object whose "type" names its kind. Serialised shapes:
//   input message:        {"parts":[...],"role":"user"}
//   output message:       {"finish_reason":"stop","parts":[...],"role":"assistant"}
//   system instructions:  [part, ...]
// All texts are compact JSON with keys in byte order (json_writer.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/core/json_value.hpp"

namespace velmor::protocol::semantic {

// `content` is a string (or its written form, json::RawJson or json::RawJsonView).
json::Value text_part(json::Value content);
// "id" is omitted when absent (not written as null).
json::Value tool_call_part(std::optional<std::string> id, std::string name, json::Value arguments);
json::Value tool_call_response_part(std::optional<std::string> id, json::Value response);
// `content` is the inline data as the provider sent it (e.g. base64), never decoded.
json::Value blob_part(std::string modality, std::optional<std::string> mime_type, std::string content);
json::Value uri_part(std::string modality, std::string uri);
// A tool the provider ran itself, and its result; "id" omitted when absent.
json::Value server_tool_call_part(std::optional<std::string> id, std::string name, json::Value call);
json::Value server_tool_call_response_part(std::optional<std::string> id, json::Value response);
// {"type":"reasoning","content":text}; a reasoning item without readable text
// is generic_part("reasoning").
json::Value reasoning_part(json::Value content);
// {"type":"file","file_id":..,"modality":..}.
json::Value file_part(std::string modality, std::string file_id);
// For content without a mapping: {"type": type}.
json::Value generic_part(std::string type);

struct InMsg {
  std::string role;
  std::vector<json::Value> parts;
};

struct OutMsg {
  std::vector<json::Value> parts;
  std::optional<std::string> finish_reason;  // already in OpenTelemetry form
};

// Messages without parts are dropped; nullopt when none remain.
std::optional<std::string> build_input_messages(std::vector<InMsg> messages);
// Messages without parts and without a finish reason are dropped; nullopt when none remain.
std::optional<std::string> build_output_messages(std::vector<OutMsg> messages);
// nullopt for an empty list.
std::optional<std::string> build_system_instructions(std::vector<json::Value> parts);

// The OpenTelemetry finish reason for a provider's own ("end_turn" ->
// "stop" for "anthropic"); nullopt when there is none.
std::optional<std::string> finish_reason_to_otel(std::string_view provider, std::string_view reason);

// "image", "audio" or "video" for media types under those top-level types,
// "document" for anything else.
std::string_view modality_for_media_type(std::string_view media_type);

}  // namespace velmor::protocol::semantic
