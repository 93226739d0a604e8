// The semantic record of one captured language-model exchange.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velmor/protocol/semantic/shared_bytes.hpp"

namespace velmor::protocol {

// Field order is the order the Python class lists its attributes in.
struct LlmSemantics {
  std::string provider;  // as the GenAI conventions name it ("openai", "gcp.gemini", ..), "" for an unrecognised stream
  std::string operation;  // "chat", "embeddings", "generate_content" or "text_completion"
  std::optional<std::string> request_model;
  std::optional<std::string> response_model;
  std::optional<std::string> response_id;
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::optional<std::int64_t> cache_read_input_tokens;
  std::optional<std::int64_t> cache_creation_input_tokens;
  std::optional<std::int64_t> reasoning_output_tokens;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<double> top_k;
  std::optional<double> frequency_penalty;
  std::optional<double> presence_penalty;
  std::optional<std::int64_t> max_tokens;
  std::optional<std::int64_t> seed;
  std::optional<std::int64_t> choice_count;
  std::optional<std::vector<std::string>> stop_sequences;
  std::optional<bool> stream;
  std::optional<std::vector<std::string>> finish_reasons;  // as the provider sent them
  std::optional<std::string> output_type;
  // The body that was parsed (or synthesised from a stream); the response as
  // received is shared with the caller that handed it in, not copied.
  std::optional<SharedBytes> decoded_response;
  bool reassembled_from_stream = false;
  std::optional<std::string> output_messages;  // JSON text, see message_parts.hpp
  bool tool_args_unparsed = false;
  bool output_messages_has_unmapped = false;
  std::optional<std::string> input_messages;       // JSON text
  std::optional<std::string> system_instructions;  // JSON text
  bool input_messages_has_unmapped = false;
};

}  // namespace velmor::protocol
