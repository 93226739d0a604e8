#include "velmor/protocol/semantic/dispatch.hpp"

#include <span>
#include <string>
#include <utility>

#include "velmor/core/json_dom.hpp"
#include "velmor/protocol/semantic/anthropic_mapping.hpp"
#include "velmor/protocol/semantic/anthropic_stream.hpp"
#include "velmor/protocol/semantic/decompress.hpp"
#include "velmor/protocol/semantic/openai_mapping.hpp"
#include "velmor/protocol/semantic/openai_responses_mapping.hpp"
#include "velmor/protocol/semantic/openai_responses_stream.hpp"
#include "velmor/protocol/semantic/openai_stream.hpp"
#include "velmor/protocol/sse.hpp"

namespace velmor::protocol {
namespace {

enum class Provider { unknown, openai, anthropic };

using Fill = void (*)(LlmSemantics& record, std::string_view request, std::string_view body);

// How one API's bodies are read: `plain` fills the record from a whole
// response (nullptr: the frame alone); a stream is folded back into one body
// by `reassemble` and read by `streamed`.
struct Reader {
  Fill plain;
  std::string (*reassemble)(const std::vector<SseEvent>& events);
  Fill streamed;
};

void fill_embeddings(LlmSemantics& record, std::string_view request, std::string_view body) {
  semantic::fill_openai_embeddings(record, request, body);
}

constexpr Reader kOpenAiChat{semantic::fill_openai_chat, semantic::reassemble_openai, semantic::fill_openai_chat};
constexpr Reader kOpenAiEmbeddings{fill_embeddings, semantic::reassemble_openai, semantic::fill_openai_chat};
constexpr Reader kOpenAiResponses{semantic::fill_openai_responses, semantic::reassemble_openai_responses,
                                  semantic::fill_openai_responses};
constexpr Reader kAnthropicMessages{semantic::fill_anthropic, semantic::reassemble_anthropic, semantic::fill_anthropic};
constexpr Reader kAnthropicFrameOnly{nullptr, semantic::reassemble_anthropic, semantic::fill_anthropic};

// One API: a path containing `path_part`, answered by `provider`. With
// `any_host` the path alone names the provider (servers of other hosts offer
// the same API); otherwise the host does, then the body's shape. Rows of one
// path part are consecutive; the first path part found in the path wins.
struct Endpoint {
  std::string_view path_part;
  std::string_view operation;
  Provider provider;
  bool any_host;
  Reader reader;
};

constexpr Endpoint kEndpoints[] = {
    {"/chat/completions", "chat", Provider::openai, false, kOpenAiChat},
    {"/chat/completions", "chat", Provider::anthropic, false, kAnthropicMessages},
    {"/messages", "chat", Provider::openai, false, kOpenAiChat},
    {"/messages", "chat", Provider::anthropic, false, kAnthropicMessages},
    {"/embeddings", "embeddings", Provider::openai, false, kOpenAiEmbeddings},
    {"/embeddings", "embeddings", Provider::anthropic, false, kAnthropicFrameOnly},
    {"/responses", "chat", Provider::openai, true, kOpenAiResponses},
};

// A stream on a path of no listed API is read as chat.
constexpr Endpoint kStreamFallback[] = {
    {"", "chat", Provider::openai, false, kOpenAiChat},
    {"", "chat", Provider::anthropic, false, kAnthropicMessages},
};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The first row whose path part occurs in `path`; nullptr when none does.
const Endpoint* endpoint_for_path(std::string_view path) {
  for (const auto& endpoint : kEndpoints) {
    if (contains(path, endpoint.path_part)) return &endpoint;
  }
  return nullptr;
}

// The row of `found`'s path part answered by `provider`; nullptr when none.
const Endpoint* endpoint_for_provider(const Endpoint* found, std::span<const Endpoint> table, Provider provider) {
  for (const auto& endpoint : table) {
    if (endpoint.path_part == found->path_part && endpoint.provider == provider) return &endpoint;
  }
  return nullptr;
}

std::string_view provider_name(Provider provider) {
  return provider == Provider::openai ? "openai" : provider == Provider::anthropic ? "anthropic" : "";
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

LlmSemantics frame(Provider provider, std::string_view operation, Bytes decoded, bool from_stream) {
  LlmSemantics record;
  record.provider = std::string(provider_name(provider));
  record.operation = std::string(operation);
  record.output_type = "text";
  record.decoded_response = std::move(decoded);
  record.reassembled_from_stream = from_stream;
  return record;
}

LlmSemantics from_stream(std::string_view host, std::string_view path, std::string_view request,
                         std::string_view body) {
  // parse_llm only comes here once looks_like_sse has checked the body's UTF-8.
  const std::vector<SseEvent> events = parse_sse(body, Utf8Check::done);
  const Endpoint* found = endpoint_for_path(path);
  std::span<const Endpoint> table = kEndpoints;
  if (!found) {
    found = &kStreamFallback[0];
    table = kStreamFallback;
  }
  Provider provider = found->any_host ? found->provider : provider_for_host(host);
  if (provider == Provider::unknown) provider = provider_for_events(events);
  if (const Endpoint* endpoint = endpoint_for_provider(found, table, provider)) {
    std::string reassembled = endpoint->reader.reassemble(events);
    LlmSemantics record = frame(provider, found->operation, to_bytes(reassembled), true);
    endpoint->reader.streamed(record, request, reassembled);
    return record;
  }
  std::string joined;
  for (const auto& event : events) {
    if (&event != &events.front()) joined.push_back('\n');
    joined.append(event.data);
  }
  return frame(Provider::unknown, found->operation, to_bytes(joined), true);
}

std::optional<LlmSemantics> from_plain(std::string_view host, std::string_view path, std::string_view request,
                                       std::string_view body) {
  const Endpoint* found = endpoint_for_path(path);
  if (!found) return std::nullopt;
  Provider provider = found->any_host ? found->provider : provider_for_host(host);
  if (provider == Provider::unknown) provider = provider_for_body(body);
  const Endpoint* endpoint = endpoint_for_provider(found, kEndpoints, provider);
  if (!endpoint) return std::nullopt;
  LlmSemantics record = frame(provider, found->operation, to_bytes(body), false);
  if (endpoint->reader.plain) endpoint->reader.plain(record, request, body);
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
