#include "velmor/protocol/semantic/dispatch.hpp"

#include <string>
#include <utility>

#include "velmor/core/json_dom.hpp"
#include "velmor/protocol/semantic/anthropic_mapping.hpp"
#include "velmor/protocol/semantic/anthropic_stream.hpp"
#include "velmor/protocol/semantic/decompress.hpp"
#include "velmor/protocol/semantic/openai_mapping.hpp"
#include "velmor/protocol/semantic/openai_stream.hpp"
#include "velmor/protocol/sse.hpp"

namespace velmor::protocol {
namespace {

enum class Provider { unknown, openai, anthropic };

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::optional<std::string> operation_for_path(std::string_view path) {
  if (contains(path, "/chat/completions") || contains(path, "/messages")) return "chat";
  if (contains(path, "/embeddings")) return "embeddings";
  return std::nullopt;
}

Provider provider_for_host(std::string_view host) {
  if (contains(host, "openai")) return Provider::openai;
  if (contains(host, "anthropic")) return Provider::anthropic;
  return Provider::unknown;
}

// The first event that tells wins; events whose data is not JSON are passed over.
Provider provider_for_events(const std::vector<SseEvent>& events) {
  for (const auto& event : events) {
    if (event.event && *event.event == "message_start") return Provider::anthropic;
    Provider found = Provider::unknown;
    (void)json::with_dom(event.data, [&](simdjson::dom::element data) {
      if (auto type = json::member(data, "type")) {
        if (json::string_of(*type) == std::string_view("message_start")) {
          found = Provider::anthropic;
          return;
        }
      }
      if (json::member(data, "choices")) found = Provider::openai;
    });
    if (found != Provider::unknown) return found;
  }
  return Provider::unknown;
}

bool has_member(simdjson::dom::element object, std::string_view outer, std::string_view inner) {
  auto value = json::member(object, outer);
  return value && value->is_object() && json::member(*value, inner);
}

Provider provider_for_body(std::string_view body) {
  Provider found = Provider::unknown;
  (void)json::with_dom(body, [&](simdjson::dom::element root) {
    if (!root.is_object()) return;
    if (json::member(root, "stop_reason") || has_member(root, "usage", "input_tokens")) {
      found = Provider::anthropic;
    } else if (json::member(root, "choices") || has_member(root, "usage", "prompt_tokens")) {
      found = Provider::openai;
    }
  });
  return found;
}

LlmSemantics frame(std::string provider, std::string operation, Bytes decoded, bool from_stream) {
  LlmSemantics record;
  record.provider = std::move(provider);
  record.operation = std::move(operation);
  record.output_type = "text";
  record.decoded_response = std::move(decoded);
  record.reassembled_from_stream = from_stream;
  return record;
}

LlmSemantics from_stream(std::string_view host, std::string_view path, std::string_view request,
                         std::string_view body) {
  const std::vector<SseEvent> events = parse_sse(body);
  std::string operation = operation_for_path(path).value_or("chat");
  Provider provider = provider_for_host(host);
  if (provider == Provider::unknown) provider = provider_for_events(events);
  switch (provider) {
    case Provider::openai: {
      std::string synthesised = semantic::reassemble_openai(events);
      LlmSemantics record = frame("openai", std::move(operation), to_bytes(synthesised), true);
      semantic::fill_openai_chat(record, request, synthesised);
      return record;
    }
    case Provider::anthropic: {
      std::string message = semantic::reassemble_anthropic(events);
      LlmSemantics record = frame("anthropic", std::move(operation), to_bytes(message), true);
      semantic::fill_anthropic(record, request, message);
      return record;
    }
    case Provider::unknown:
      break;
  }
  std::string joined;
  for (const auto& event : events) {
    if (!joined.empty() || &event != &events.front()) joined.push_back('\n');
    joined.append(event.data);
  }
  return frame("", std::move(operation), to_bytes(joined), true);
}

std::optional<LlmSemantics> from_plain(std::string_view host, std::string_view path, std::string_view request,
                                       std::string_view body) {
  auto operation = operation_for_path(path);
  if (!operation) return std::nullopt;
  Provider provider = provider_for_host(host);
  if (provider == Provider::unknown) provider = provider_for_body(body);
  if (provider == Provider::unknown) return std::nullopt;
  const bool chat = *operation == "chat";
  LlmSemantics record =
      frame(provider == Provider::openai ? "openai" : "anthropic", std::move(*operation), to_bytes(body), false);
  if (provider == Provider::openai) {
    if (chat) {
      semantic::fill_openai_chat(record, request, body);
    } else {
      semantic::fill_openai_embeddings(record, body);
    }
  } else if (chat) {
    semantic::fill_anthropic(record, request, body);
  }
  return record;
}

}  // namespace

std::optional<LlmSemantics> parse_llm(std::string_view host, std::string_view path, std::string_view request,
                                      std::string_view response, const Limits& limits) {
  const std::optional<std::string> decoded = semantic::decode_body(response, limits.max_decoded_bytes);
  const std::string_view body = decoded ? std::string_view(*decoded) : response;
  if (looks_like_sse(body)) return from_stream(host, path, request, body);
  return from_plain(host, path, request, body);
}

}  // namespace velmor::protocol
