"""Dataclasses shaped like the envelope object graph the encoders read.

The encoders in ``velmor_sdk._velmor_native.codec`` read the envelope by
attribute, so any objects with the right attributes will do; these classes
are a ready-made, typed set of them. Enumeration members carry the
vocabulary's value strings (``codec.vocabulary_tables()`` lists them).
"""

from __future__ import annotations

import enum
import os
from dataclasses import dataclass, field
from typing import Any

from velmor_sdk import _velmor_native


class SpanKind(enum.Enum):
    INTERNAL = "internal"
    CLIENT = "client"
    SERVER = "server"
    PRODUCER = "producer"
    CONSUMER = "consumer"


class StatusCode(enum.Enum):
    UNSET = "unset"
    OK = "ok"
    ERROR = "error"


class Protocol(enum.Enum):
    HTTP = "http"
    GRPC = "grpc"
    WEBSOCKET = "websocket"
    MCP_STDIO = "mcp_stdio"
    SSE = "sse"


class Direction(enum.Enum):
    OUTBOUND = "outbound"
    INBOUND = "inbound"


class Modality(enum.Enum):
    TEXT = "text"
    IMAGE = "image"
    AUDIO = "audio"
    VIDEO = "video"
    EMBEDDING = "embedding"


class CaptureSource(enum.Enum):
    ADAPTER = "adapter"
    SSL = "ssl"
    STDIO = "stdio"
    GRPC = "grpc"
    WEBSOCKET = "websocket"
    MANUAL = "manual"
    SOCKET = "socket"
    OTEL_BRIDGE = "otel_bridge"


class LinkReason(enum.Enum):
    TRIGGERED_BY = "triggered_by"
    HANDOFF_FROM = "handoff_from"
    RESUMED_FROM = "resumed_from"
    RETRIED_FROM = "retried_from"
    CACHE_SOURCE = "cache_source"


class ToolExecutionType(enum.Enum):
    NETWORK = "network"
    IN_PROCESS = "in_process"
    IPC = "ipc"
    UNKNOWN = "unknown"


@dataclass(slots=True)
class Id:
    """A trace or span identifier (16 or 8 bytes)."""

    value: bytes

    @classmethod
    def random(cls, size: int) -> Id:
        return cls(os.urandom(size))


@dataclass(slots=True)
class SpanContext:
    trace_id: Id
    span_id: Id


@dataclass(slots=True)
class GenAi:
    operation: Any = "chat"
    provider: Any = None
    request_model: str | None = None
    response_model: str | None = None
    response_id: str | None = None
    prompt_name: str | None = None
    input_tokens: int | None = None
    output_tokens: int | None = None
    cache_read_input_tokens: int | None = None
    cache_creation_input_tokens: int | None = None
    reasoning_output_tokens: int | None = None
    max_tokens: int | None = None
    seed: int | None = None
    choice_count: int | None = None
    temperature: float | None = None
    top_p: float | None = None
    top_k: float | None = None
    frequency_penalty: float | None = None
    presence_penalty: float | None = None
    time_to_first_chunk_s: float | None = None
    stream: bool | None = None
    stop_sequences: list[str] | None = None
    finish_reasons: list[str] | None = None
    encoding_formats: list[str] | None = None
    output_type: Any = None


@dataclass(slots=True)
class Agent:
    name: str
    id: str | None = None
    description: str | None = None
    version: str | None = None
    parent_agent: str | None = None
    agent_type: Any = None


@dataclass(slots=True)
class Tool:
    name: str
    call_id: str | None = None
    description: str | None = None
    type: Any = None
    execution_type: Any = None


@dataclass(slots=True)
class Timing:
    tcp_connect_ms: float = 0.0
    tls_handshake_ms: float = 0.0
    ttfb_ms: float = 0.0
    transfer_ms: float = 0.0
    ttft_ms: float = 0.0


@dataclass(slots=True)
class HttpInfo:
    method: str
    url: str
    status_code: int


@dataclass(slots=True)
class GrpcInfo:
    service: str
    method: str
    stream_id: int | None = None
    status_code: int | None = None
    encoding: str | None = None


@dataclass(slots=True)
class WebSocketInfo:
    opcode: int
    direction: str


@dataclass(slots=True)
class McpInfo:
    rpc_method: str
    rpc_id: str | None = None


@dataclass(slots=True)
class SseInfo:
    event_type: str | None = None


@dataclass(slots=True)
class A2aInfo:
    task_id: str
    transport: str


@dataclass(slots=True)
class Transport:
    timing: Timing = field(default_factory=Timing)
    connection_id: str = ""
    protocol: Any = Protocol.HTTP
    direction: Any = Direction.OUTBOUND
    request_size: int = 0
    response_size: int = 0
    request_modality: Any = Modality.TEXT
    response_modality: Any = Modality.TEXT
    is_streaming: bool = False
    chunk_index: int = 0
    is_final_chunk: bool = False
    connection_reused: bool = False
    http: HttpInfo | None = None
    grpc: GrpcInfo | None = None
    websocket: WebSocketInfo | None = None
    mcp: McpInfo | None = None
    sse: SseInfo | None = None
    a2a: A2aInfo | None = None
    request_blob_ref: str | None = None
    response_blob_ref: str | None = None


@dataclass(slots=True)
class CaptureIntegrity:
    limitations: list[Any] = field(default_factory=list)
    request_headers_captured: bool = True
    request_body_captured: bool = True
    response_headers_captured: bool = True
    response_body_captured: bool = True
    redacted: bool = False
    truncated: bool = False
    dropped_chunk_count: int = 0


@dataclass(slots=True)
class Correlation:
    confidence: float = 1.0
    operation_id: str | None = None
    request_id: str | None = None
    attempt_id: str | None = None
    strategy: Any = None
    active_span_id_at_capture: Id | None = None


@dataclass(slots=True)
class SpanEvent:
    name: str
    timestamp_ns: int
    attributes: list[tuple[str, Any]] = field(default_factory=list)


@dataclass(slots=True)
class SpanLink:
    trace_id: Id
    span_id: Id
    reason: Any = LinkReason.TRIGGERED_BY


@dataclass(slots=True)
class Span:
    context: SpanContext
    name: str
    start_time_ns: int
    end_time_ns: int
    kind: Any = SpanKind.CLIENT
    status: Any = StatusCode.OK
    status_message: str = ""
    input_data: bytes = b""
    output_data: bytes = b""
    parent_span_id: Id | None = None
    error_type: str | None = None
    server_address: str | None = None
    server_port: int | None = None
    workflow_name: str | None = None
    capture_sources: list[Any] = field(default_factory=list)
    extra: list[tuple[str, Any]] = field(default_factory=list)
    gen_ai: GenAi | None = None
    agent: Agent | None = None
    tool: Tool | None = None
    transport: Transport | None = None
    capture_integrity: CaptureIntegrity | None = None
    correlation: Correlation | None = None
    events: list[SpanEvent] = field(default_factory=list)
    links: list[SpanLink] = field(default_factory=list)


@dataclass(slots=True)
class InputRef:
    key: str
    content_hash: str
    blob_ref: str | None = None


@dataclass(slots=True)
class ToolDefinition:
    name: str
    parameters_schema: bytes = b"{}"
    description: str | None = None
    version: str | None = None
    hash: str | None = None
    type: Any = None


@dataclass(slots=True)
class ToolSet:
    set_hash: str
    tools: list[ToolDefinition] = field(default_factory=list)


@dataclass(slots=True)
class StateSnapshot:
    trace_id: Id
    span_id: Id
    timestamp_ns: int
    snapshot_type: str = "span_start"
    turn_index: int = 0
    conversation_state: bytes = b""
    attributes: list[tuple[str, Any]] = field(default_factory=list)
    input_refs: list[InputRef] = field(default_factory=list)
    tool_definitions: ToolSet | None = None


@dataclass(slots=True)
class SdkInfo:
    name: str = "velmor-python"
    version: str = _velmor_native.__version__
    python_version: str = ""
    os: str = ""
    arch: str = ""
    adapters: list[str] = field(default_factory=list)
    interceptors: list[str] = field(default_factory=list)
    otel_semconv_version: str = "1.37.0"
    shell: str = ""


@dataclass(slots=True)
class ResourceInfo:
    service_name: str
    release: str = ""
    environment: str = ""


@dataclass(slots=True)
class EnvelopeHeader:
    sdk: SdkInfo
    event_id: str
    api_key: str = ""
    sent_at_ns: int = 0
    resource: ResourceInfo | None = None


@dataclass(slots=True)
class Envelope:
    header: EnvelopeHeader
    spans: list[Span] = field(default_factory=list)
    state_snapshots: list[StateSnapshot] = field(default_factory=list)
