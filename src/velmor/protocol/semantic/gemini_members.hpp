// Members of Google's generateContent bodies, which Google's servers accept
// under their camelCase and their snake_case names alike. A strict read takes
// whichever name is present and fails when an object gives both (the servers
// reject that too); a loose read prefers the camelCase name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/protocol/semantic/strict_reader.hpp"

namespace velmor::protocol::semantic {

struct GeminiMember {
  std::string_view camel;
  std::string_view snake;
};

inline constexpr GeminiMember kFunctionCall{"functionCall", "function_call"};
inline constexpr GeminiMember kFunctionResponse{"functionResponse", "function_response"};
inline constexpr GeminiMember kInlineData{"inlineData", "inline_data"};
inline constexpr GeminiMember kFileData{"fileData", "file_data"};
inline constexpr GeminiMember kMimeType{"mimeType", "mime_type"};
inline constexpr GeminiMember kFileUri{"fileUri", "file_uri"};
inline constexpr GeminiMember kFinishReason{"finishReason", "finish_reason"};
inline constexpr GeminiMember kResponseId{"responseId", "response_id"};
inline constexpr GeminiMember kModelVersion{"modelVersion", "model_version"};
inline constexpr GeminiMember kUsageMetadata{"usageMetadata", "usage_metadata"};
inline constexpr GeminiMember kPromptFeedback{"promptFeedback", "prompt_feedback"};
inline constexpr GeminiMember kPromptTokenCount{"promptTokenCount", "prompt_token_count"};
inline constexpr GeminiMember kCandidatesTokenCount{"candidatesTokenCount", "candidates_token_count"};
inline constexpr GeminiMember kCachedContentTokenCount{"cachedContentTokenCount", "cached_content_token_count"};
inline constexpr GeminiMember kThoughtsTokenCount{"thoughtsTokenCount", "thoughts_token_count"};
inline constexpr GeminiMember kSystemInstruction{"systemInstruction", "system_instruction"};
inline constexpr GeminiMember kGenerationConfig{"generationConfig", "generation_config"};

// The name the object uses: snake_case only when camelCase is absent. Both
// present fails the read.
std::string_view name_in(StrictReader& r, Element parent, GeminiMember member);

std::optional<Element> strict_any(StrictReader& r, Element parent, GeminiMember member);
std::optional<Element> strict_object(StrictReader& r, Element parent, GeminiMember member);
std::optional<std::string> strict_text_copy(StrictReader& r, Element parent, GeminiMember member);
std::optional<std::int64_t> strict_integer(StrictReader& r, Element parent, GeminiMember member);

// The value under either name: camelCase when present, else snake_case.
std::optional<Element> loose_member(Element parent, GeminiMember member) noexcept;
std::optional<Element> loose_member_object(Element parent, GeminiMember member) noexcept;
std::optional<std::string_view> loose_member_text(Element parent, GeminiMember member) noexcept;

}  // namespace velmor::protocol::semantic
