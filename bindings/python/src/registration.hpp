// One registration function per group of module members, called by the
// module entry in the public order of each sub-module.
#pragma once

#include "support/python.hpp"

namespace velmor::py {

// Top-level module.
bool add_limits(PyObject* module);  // Limits, limits_defaults

// protocol sub-module, in member order.
bool add_http1(PyObject* protocol);                // Http1Parser, RawHttpMessage, Http1Connection, Http1Exchange
bool add_http2(PyObject* protocol);                // Http2Parser, Http2Transaction
bool add_llm_semantics_class(PyObject* protocol);  // LlmSemantics
bool add_json_rpc(PyObject* protocol);             // JsonRpcParser, JsonRpcMessage
bool add_parse_llm_semantics(PyObject* protocol);  // parse_llm_semantics
bool add_websocket(PyObject* protocol);            // WsParser, WsFeedResult, WsFrame
bool add_grpc(PyObject* protocol);                 // GrpcMessage, GrpcFrames, parse_grpc_frames, grpc_status_name
bool add_claude_stream(PyObject* protocol);        // ClaudeStreamEvent, parse_claude_stream_line
bool add_aws_event_stream(PyObject* protocol);     // AwsEventStreamParser, AwsEventMessage

// codec sub-module, in member order; the aliases are added by the module entry.
bool add_encode_envelope(PyObject* codec);  // encode_envelope_py
bool add_decode_envelope(PyObject* codec);  // decode_envelope_py
bool add_otlp_encoders(PyObject* codec);    // encode_otlp_traces, encode_otlp_requests
bool add_decode_otlp(PyObject* codec);      // decode_otlp_traces
bool add_vocabulary(PyObject* codec);       // vocabulary_tables

}  // namespace velmor::py
