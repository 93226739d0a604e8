#include "velmor/protocol/semantic/dispatch.hpp"

#include <span>
#include <string>
#include <utility>

#include "velmor/core/json_dom.hpp"
#include "velmor/protocol/semantic/anthropic_mapping.hpp"
#include "velmor/protocol/semantic/anthropic_stream.hpp"
#include "velmor/protocol/semantic/bedrock_converse_mapping.hpp"
#include "velmor/protocol/semantic/bedrock_converse_stream.hpp"
#include "velmor/protocol/semantic/bedrock_invoke.hpp"
#include "velmor/protocol/semantic/decompress.hpp"
#include "velmor/protocol/semantic/gemini_mapping.hpp"
#include "velmor/protocol/semantic/gemini_stream.hpp"
#include "velmor/protocol/semantic/ollama_mapping.hpp"
#include "velmor/protocol/semantic/ollama_stream.hpp"
#include "velmor/protocol/semantic/openai_mapping.hpp"
#include "velmor/protocol/semantic/openai_responses_mapping.hpp"
#include "velmor/protocol/semantic/openai_responses_stream.hpp"
#include "velmor/protocol/semantic/openai_stream.hpp"
#include "velmor/protocol/semantic/path_model.hpp"
#include "velmor/protocol/sse.hpp"

namespace velmor::protocol {
namespace {

enum class Provider { unknown, openai, anthropic, gemini, vertex_ai, bedrock, ollama };

using Fill = void (*)(LlmSemantics& record, std::string_view request, std::string_view body);

// How one API's bodies are read: `plain` fills the record from a whole
// response (nullptr: the frame alone); a server-sent-event stream is folded
// back into one body by `reassemble` (nullptr: the API sends none), a stream
// in the API's own framing (a JSON array, JSON lines, a binary event stream)
// by `reassemble_framed`, which gives nullopt for a body that is not one; a
// folded body is read by `streamed`.
struct Reader {
  Fill plain;
  std::string (*reassemble)(const std::vector<SseEvent>& events);
  Fill streamed;
  std::optional<std::string> (*reassemble_framed)(std::string_view body, const Limits& limits) = nullptr;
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
constexpr Reader kFrameOnly{nullptr, nullptr, nullptr};
constexpr Reader kGoogleGenerate{semantic::fill_gemini, semantic::reassemble_gemini, semantic::fill_gemini,
                                 semantic::reassemble_gemini_array};
constexpr Reader kGoogleStreamGenerate{semantic::fill_gemini_streaming, semantic::reassemble_gemini,
                                       semantic::fill_gemini_streaming, semantic::reassemble_gemini_array};
constexpr Reader kOllamaChat{semantic::fill_ollama_chat, nullptr, semantic::fill_ollama_chat,
                             semantic::reassemble_ollama};
constexpr Reader kOllamaGenerate{semantic::fill_ollama_generate, nullptr, semantic::fill_ollama_generate,
                                 semantic::reassemble_ollama};
constexpr Reader kBedrockConverse{semantic::fill_bedrock_converse, nullptr, semantic::fill_bedrock_converse,
                                  semantic::reassemble_bedrock_converse};
constexpr Reader kBedrockInvoke{semantic::fill_bedrock_invoke, nullptr, semantic::fill_bedrock_invoke,
                                semantic::reassemble_bedrock_invoke};

// One API: a path containing `path_part` (and `path_also`, when not empty),
// answered by `provider`. With `any_host` the path alone names the provider
// (servers of other hosts offer the same API); otherwise the host does, then
// the body's shape. Rows of one path part are consecutive; the first row
// whose parts are found in the path wins. An API that names the model in the
// path says where (`model`); that model is the request's.
struct Endpoint {
  std::string_view path_part;
  std::string_view path_also;
  std::string_view operation;
  Provider provider;
  bool any_host;
  Reader reader;
  semantic::ModelInPath model = {};
};

constexpr semantic::ModelInPath kGoogleModel{"/models/", ':'};
constexpr semantic::ModelInPath kBedrockModel{"/model/", '/'};

constexpr Endpoint kEndpoints[] = {
    {"/chat/completions", "", "chat", Provider::openai, false, kOpenAiChat},
    {"/chat/completions", "", "chat", Provider::anthropic, false, kAnthropicMessages},
    {"/messages", "", "chat", Provider::openai, false, kOpenAiChat},
    {"/messages", "", "chat", Provider::anthropic, false, kAnthropicMessages},
    {"/embeddings", "", "embeddings", Provider::openai, false, kOpenAiEmbeddings},
    {"/embeddings", "", "embeddings", Provider::anthropic, false, kAnthropicFrameOnly},
    {"/responses", "", "chat", Provider::openai, true, kOpenAiResponses},
    // Google: Gemini API and Vertex AI share the request and response shapes.
    // Vertex AI paths name a publisher's model or else a project (a tuned
    // model's endpoint); the Gemini API's name neither.
    {":generateContent", "/publishers/google/", "generate_content", Provider::vertex_ai, true, kGoogleGenerate,
     kGoogleModel},
    {":generateContent", "/projects/", "generate_content", Provider::vertex_ai, true, kGoogleGenerate, kGoogleModel},
    {":generateContent", "", "generate_content", Provider::gemini, true, kGoogleGenerate, kGoogleModel},
    {":streamGenerateContent", "/publishers/google/", "generate_content", Provider::vertex_ai, true,
     kGoogleStreamGenerate, kGoogleModel},
    {":streamGenerateContent", "/projects/", "generate_content", Provider::vertex_ai, true, kGoogleStreamGenerate,
     kGoogleModel},
    {":streamGenerateContent", "", "generate_content", Provider::gemini, true, kGoogleStreamGenerate, kGoogleModel},
    // Anthropic's Messages API served by Vertex AI.
    {":rawPredict", "/publishers/anthropic/", "chat", Provider::vertex_ai, true, kAnthropicMessages, kGoogleModel},
    {":streamRawPredict", "/publishers/anthropic/", "chat", Provider::vertex_ai, true, kAnthropicMessages,
     kGoogleModel},
    // AWS Bedrock Runtime; "-stream" paths first, as they contain the others.
    {"/converse-stream", "/model/", "chat", Provider::bedrock, true, kBedrockConverse, kBedrockModel},
    {"/converse", "/model/", "chat", Provider::bedrock, true, kBedrockConverse, kBedrockModel},
    {"/invoke-with-response-stream", "/model/", "chat", Provider::bedrock, true, kBedrockInvoke, kBedrockModel},
    {"/invoke", "/model/", "chat", Provider::bedrock, true, kBedrockInvoke, kBedrockModel},
    // Ollama's native API.
    {"/api/chat", "", "chat", Provider::ollama, true, kOllamaChat},
    {"/api/generate", "", "text_completion", Provider::ollama, true, kOllamaGenerate},
};

// A stream on a path of no listed API is read as chat.
constexpr Endpoint kStreamFallback[] = {
    {"", "", "chat", Provider::openai, false, kOpenAiChat},
    {"", "", "chat", Provider::anthropic, false, kAnthropicMessages},
};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The first row whose path parts occur in `path`; nullptr when none does.
const Endpoint* endpoint_for_path(std::string_view path) {
  for (const auto& endpoint : kEndpoints) {
    if (contains(path, endpoint.path_part) && contains(path, endpoint.path_also)) return &endpoint;
  }
  return nullptr;
}

// The row of `found`'s path parts answered by `provider`; nullptr when none.
const Endpoint* endpoint_for_provider(const Endpoint* found, std::span<const Endpoint> table, Provider provider) {
  for (const auto& endpoint : table) {
    if (endpoint.path_part == found->path_part && endpoint.path_also == found->path_also &&
        endpoint.provider == provider) {
      return &endpoint;
    }
  }
  return nullptr;
}

// Names as the OpenTelemetry GenAI conventions give them.
std::string_view provider_name(Provider provider) {
  switch (provider) {
    case Provider::openai: return "openai";
    case Provider::anthropic: return "anthropic";
    case Provider::gemini: return "gcp.gemini";
    case Provider::vertex_ai: return "gcp.vertex_ai";
    case Provider::bedrock: return "aws.bedrock";
    case Provider::ollama: return "ollama";
    case Provider::unknown: break;
  }
  return "";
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

LlmSemantics frame(Provider provider, std::string_view operation, SharedBytes decoded, bool from_stream) {
  LlmSemantics record;
  record.provider = std::string(provider_name(provider));
  record.operation = std::string(operation);
  record.output_type = "text";
  record.decoded_response = std::move(decoded);
  record.reassembled_from_stream = from_stream;
  return record;
}

// The request's model as the path names it, for APIs that name it there.
void name_model_from_path(LlmSemantics& record, const Endpoint& endpoint, std::string_view path) {
  if (auto model = semantic::model_in_path(path, endpoint.model)) record.request_model = std::move(model);
}

// A stream folded back into one body, read as the API reads one.
LlmSemantics from_folded(const Endpoint& endpoint, std::string_view path, std::string_view request,
                         std::string folded) {
  LlmSemantics record = frame(endpoint.provider, endpoint.operation, SharedBytes(std::move(folded)), true);
  if (endpoint.reader.streamed) endpoint.reader.streamed(record, request, record.decoded_response->view());
  name_model_from_path(record, endpoint, path);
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
  const Endpoint* endpoint = endpoint_for_provider(found, table, provider);
  if (endpoint && endpoint->reader.reassemble) {
    return from_folded(*endpoint, path, request, endpoint->reader.reassemble(events));
  }
  std::string joined;
  for (const auto& event : events) {
    if (&event != &events.front()) joined.push_back('\n');
    joined.append(event.data);
  }
  if (!endpoint) return frame(Provider::unknown, found->operation, SharedBytes(std::move(joined)), true);
  LlmSemantics record = frame(provider, found->operation, SharedBytes(std::move(joined)), true);
  name_model_from_path(record, *endpoint, path);
  return record;
}

// The body a plain response is read from: the decoded body when there was
// one, else the response as received, which a record shares with the caller
// when the caller handed it in shared (and copies otherwise).
struct PlainBody {
  std::string_view bytes;
  std::optional<SharedBytes> decoded;
  const SharedBytes* received = nullptr;

  SharedBytes keep() const {
    if (decoded) return *decoded;
    if (received) return *received;
    return SharedBytes(std::string(bytes));
  }
};

std::optional<LlmSemantics> from_plain(std::string_view host, std::string_view path, std::string_view request,
                                       const PlainBody& body) {
  const Endpoint* found = endpoint_for_path(path);
  if (!found) return std::nullopt;
  Provider provider = found->any_host ? found->provider : provider_for_host(host);
  if (provider == Provider::unknown) provider = provider_for_body(body.bytes);
  const Endpoint* endpoint = endpoint_for_provider(found, kEndpoints, provider);
  if (!endpoint) return std::nullopt;
  LlmSemantics record = frame(provider, found->operation, body.keep(), false);
  if (endpoint->reader.plain) endpoint->reader.plain(record, request, body.bytes);
  name_model_from_path(record, *endpoint, path);
  return record;
}

// A stream in an API's own framing is recognised before server-sent events;
// only rows whose path alone names the provider declare one. `shared`, when
// given, holds `response` for a record to keep.
std::optional<LlmSemantics> parse(std::string_view host, std::string_view path, std::string_view request,
                                  std::string_view response, const SharedBytes* shared, const Limits& limits) {
  PlainBody body{response, std::nullopt, shared};
  if (auto decoded = semantic::decode_body(response, limits.max_decoded_bytes)) {
    body.decoded.emplace(std::move(*decoded));
    body.bytes = body.decoded->view();
  }
  const Endpoint* found = endpoint_for_path(path);
  if (found && found->any_host && found->reader.reassemble_framed) {
    if (auto folded = found->reader.reassemble_framed(body.bytes, limits)) {
      return from_folded(*found, path, request, std::move(*folded));
    }
  }
  if (looks_like_sse(body.bytes)) return from_stream(host, path, request, body.bytes);
  return from_plain(host, path, request, body);
}

}  // namespace

std::optional<LlmSemantics> parse_llm(std::string_view host, std::string_view path, std::string_view request,
                                      const SharedBytes& response, const Limits& limits) {
  return parse(host, path, request, response.view(), &response, limits);
}

std::optional<LlmSemantics> parse_llm(std::string_view host, std::string_view path, std::string_view request,
                                      std::string_view response, const Limits& limits) {
  return parse(host, path, request, response, nullptr, limits);
}

}  // namespace velmor::protocol
