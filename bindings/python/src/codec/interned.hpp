// Interned Python strings for the attribute names read from envelope object
// graphs and the keys of the dictionaries both decoders return (envelope and
// OTLP): made once at registration, kept for the process's life (the module
// runs in one interpreter).
#pragma once

#include "support/python.hpp"

namespace velmor::py::names {

// clang-format off
#define VELMOR_CODEC_NAMES(X) \
  X(spans) X(state_snapshots) X(header) X(sdk) X(event_id) X(api_key) X(sent_at_ns) X(resource) \
  X(name) X(version) X(python_version) X(os) X(arch) X(adapters) X(interceptors) \
  X(otel_semconv_version) X(shell) X(service_name) X(release) X(environment) \
  X(trace_id) X(span_id) X(timestamp_ns) X(snapshot_type) X(turn_index) X(conversation_state) \
  X(attributes) X(input_refs) X(tool_definitions) X(value) X(key) X(content_hash) X(blob_ref) \
  X(set_hash) X(tools) X(parameters_schema) X(description) X(hash) X(type) \
  X(context) X(kind) X(start_time_ns) X(end_time_ns) X(status) X(status_message) X(input_data) \
  X(output_data) X(parent_span_id) X(error_type) X(server_address) X(server_port) X(workflow_name) \
  X(capture_sources) X(extra) X(gen_ai) X(agent) X(tool) X(transport) X(capture_integrity) \
  X(correlation) X(events) X(links) \
  X(operation) X(provider) X(request_model) X(response_model) X(response_id) X(prompt_name) \
  X(input_tokens) X(output_tokens) X(cache_read_input_tokens) X(cache_creation_input_tokens) \
  X(reasoning_output_tokens) X(max_tokens) X(seed) X(choice_count) X(temperature) X(top_p) X(top_k) \
  X(frequency_penalty) X(presence_penalty) X(time_to_first_chunk_s) X(stream) X(stop_sequences) \
  X(finish_reasons) X(encoding_formats) X(output_type) \
  X(id) X(parent_agent) X(agent_type) X(call_id) X(execution_type) \
  X(timing) X(connection_id) X(protocol) X(direction) X(tcp_connect_ms) X(tls_handshake_ms) \
  X(ttfb_ms) X(transfer_ms) X(ttft_ms) X(request_size) X(response_size) X(request_modality) \
  X(response_modality) X(is_streaming) X(chunk_index) X(is_final_chunk) X(connection_reused) \
  X(http) X(grpc) X(websocket) X(mcp) X(sse) X(a2a) X(method) X(url) X(status_code) X(service) \
  X(stream_id) X(encoding) X(opcode) X(rpc_method) X(rpc_id) X(event_type) X(task_id) \
  X(request_blob_ref) X(response_blob_ref) X(limitations) X(request_headers_captured) \
  X(request_body_captured) X(response_headers_captured) X(response_body_captured) X(redacted) \
  X(truncated) X(dropped_chunk_count) X(confidence) X(operation_id) X(request_id) X(attempt_id) \
  X(strategy) X(active_span_id_at_capture) X(reason) \
  X(items) X(span) X(state_snapshot) X(sent_at_unix_nano) X(start_time_unix_nano) \
  X(end_time_unix_nano) X(code) X(message) X(time_unix_nano) X(tool_names) \
  X(resource_spans) X(scope_spans) X(scope) X(trace_state) X(dropped_attributes_count) \
  X(dropped_events_count) X(dropped_links_count) \
  X(_value_) X(Enum)
// clang-format on

enum class Name : int {
#define VELMOR_CODEC_NAME_ENUM(n) n,
  VELMOR_CODEC_NAMES(VELMOR_CODEC_NAME_ENUM)
#undef VELMOR_CODEC_NAME_ENUM
      count
};

// Creates the strings; false with an exception set on failure. Idempotent.
bool init();

namespace detail {
extern PyObject* const* const strings;
extern const char* const* const texts;
}  // namespace detail

// Borrowed reference to the interned string of `name` (init() must have run).
inline PyObject* get(Name name) noexcept { return detail::strings[static_cast<int>(name)]; }

// The name as UTF-8, for error messages.
inline const char* text(Name name) noexcept { return detail::texts[static_cast<int>(name)]; }

}  // namespace velmor::py::names
