"""Type stubs for the traffic parsers and semantic extraction."""

from typing import final

from . import Limits

# --- HTTP/1 ---

@final
class Http1Parser:
    """Incremental HTTP/1.x parser for one direction of a connection."""

    def __new__(cls, is_request: bool, limits: Limits | None = None) -> Http1Parser: ...
    def feed(self, data: bytes) -> list[RawHttpMessage]: ...
    def flush_truncated(self) -> RawHttpMessage | None: ...
    def disabled_reason(self) -> str | None:
        """Why the parser latched off, if it did. `None` while the stream is
        still parsing normally."""
    def expect_response_to(self, method: str) -> None:
        """Response direction: queue the method of the next request sent on the
        connection. A response to HEAD, and a 2xx response to CONNECT, has no
        body; 1xx responses other than 101 take no method."""

@final
class RawHttpMessage:
    """A single parsed HTTP message (for Python exposure)."""

    @property
    def is_request(self) -> bool: ...
    @property
    def method(self) -> str | None: ...
    @property
    def path(self) -> str | None: ...
    @property
    def version(self) -> int: ...
    @property
    def status(self) -> int | None: ...
    @property
    def headers(self) -> list[tuple[str, str]]: ...
    @property
    def body(self) -> bytes: ...
    @property
    def truncated(self) -> bool: ...
    @property
    def header_len(self) -> int: ...
    @property
    def limitations(self) -> list[str]:
        """Capture-limitation markers the parser attached to this message (e.g.
        `body_cap_exceeded`). Without this the host SDK cannot report that a
        body was capped, and HTTP/1 would truncate silently while HTTP/2 does
        not."""

@final
class Http1Connection:
    """Incremental HTTP/1.x parser for both directions of one connection."""

    def __new__(cls, limits: Limits | None = None) -> Http1Connection: ...
    def feed(self, from_client: bool, data: bytes) -> list[Http1Exchange]: ...
    def take_upgraded(self) -> tuple[bytes, bytes] | None:
        """After a switch of protocols, the bytes of each direction that followed
        the heads, as (client_bytes, server_bytes), since the last call. `None`
        before a switch."""
    def close(self) -> list[Http1Exchange]:
        """At connection close: the response still being read (flagged truncated)
        and every request left without a response."""
    def disabled_reason(self) -> str | None:
        """Why the connection stopped reading, if it did. `None` while it is still
        parsing normally."""

@final
class Http1Exchange:
    """A request and its response on one HTTP/1.x connection (for Python exposure)."""

    @property
    def request(self) -> RawHttpMessage: ...
    @property
    def response(self) -> RawHttpMessage | None: ...
    @property
    def interim(self) -> list[RawHttpMessage]: ...
    @property
    def upgraded(self) -> bool: ...

# --- HTTP/2 ---

@final
class Http2Parser:
    """Incremental parser for a single h2 connection."""

    def __new__(cls, limits: Limits | None = None) -> Http2Parser: ...
    def feed(self, from_client: bool, data: bytes) -> tuple[list[int], list[Http2Transaction]]: ...

@final
class Http2Transaction:
    """A completed HTTP/2 transaction (for Python exposure)."""

    @property
    def stream_id(self) -> int: ...
    @property
    def method(self) -> str: ...
    @property
    def path(self) -> str: ...
    @property
    def status(self) -> int: ...
    @property
    def request_body(self) -> bytes: ...
    @property
    def response_body(self) -> bytes: ...
    @property
    def truncated(self) -> bool: ...
    @property
    def content_type(self) -> str | None: ...
    @property
    def grpc_status(self) -> int | None: ...
    @property
    def grpc_message(self) -> str | None: ...

# --- LLM semantics ---

@final
class LlmSemantics:
    """LLM body semantic extraction result (wrapper around core LlmSemantics)."""

    @property
    def provider(self) -> str:
        """As the OpenTelemetry GenAI conventions name it: "openai", "anthropic",
        "gcp.gemini", "gcp.vertex_ai", "aws.bedrock" or "ollama"; "" for a
        stream whose provider was not recognised."""
    @property
    def operation(self) -> str:
        """The operation the path names: "chat", "embeddings",
        "generate_content" (Google) or "text_completion" (Ollama's
        /api/generate)."""
    @property
    def request_model(self) -> str | None: ...
    @property
    def response_model(self) -> str | None: ...
    @property
    def response_id(self) -> str | None: ...
    @property
    def input_tokens(self) -> int | None: ...
    @property
    def output_tokens(self) -> int | None: ...
    @property
    def cache_read_input_tokens(self) -> int | None: ...
    @property
    def cache_creation_input_tokens(self) -> int | None: ...
    @property
    def reasoning_output_tokens(self) -> int | None: ...
    @property
    def temperature(self) -> float | None: ...
    @property
    def top_p(self) -> float | None: ...
    @property
    def top_k(self) -> float | None: ...
    @property
    def frequency_penalty(self) -> float | None: ...
    @property
    def presence_penalty(self) -> float | None: ...
    @property
    def max_tokens(self) -> int | None: ...
    @property
    def seed(self) -> int | None: ...
    @property
    def choice_count(self) -> int | None: ...
    @property
    def stop_sequences(self) -> list[str] | None: ...
    @property
    def stream(self) -> bool | None:
        """The request's streaming flag. Ollama's native API streams unless the
        request says otherwise, so there an absent flag reads as `True`; Google's
        generateContent names it in the method (`:streamGenerateContent`)."""
    @property
    def finish_reasons(self) -> list[str] | None: ...
    @property
    def output_type(self) -> str | None: ...
    @property
    def decoded_response(self) -> bytes | None: ...
    @property
    def reassembled_from_stream(self) -> bool: ...
    @property
    def output_messages(self) -> str | None: ...
    @property
    def tool_args_unparsed(self) -> bool: ...
    @property
    def output_messages_has_unmapped(self) -> bool: ...
    @property
    def input_messages(self) -> str | None: ...
    @property
    def system_instructions(self) -> str | None: ...
    @property
    def input_messages_has_unmapped(self) -> bool: ...

def parse_llm_semantics(
    host: str, path: str, req: bytes, resp: bytes, limits: Limits | None = None
) -> LlmSemantics | None:
    """One captured exchange of chat completions, Anthropic messages,
    embeddings, the OpenAI Responses API, Google's generateContent (Gemini
    API, Vertex AI), Bedrock Runtime or Ollama's native API (named by `path`),
    plain or streamed, as an `LlmSemantics` record; `None` for a plain body of
    no known API or provider. Never raises for content."""

# --- JSON-RPC ---

@final
class JsonRpcParser:
    """Incremental JSON-RPC parser for a one-directional byte stream."""

    def __new__(cls, limits: Limits | None = None) -> JsonRpcParser: ...
    def feed(self, data: bytes) -> list[JsonRpcMessage]: ...
    def disabled_reason(self) -> str | None:
        """Why the parser latched off, if it did. `None` while the stream is
        still parsing normally."""
    def buffered_len(self) -> int:
        """Bytes currently held awaiting a newline."""

@final
class JsonRpcMessage:
    """A single parsed JSON-RPC message (for Python exposure)."""

    @property
    def kind(self) -> str: ...
    @property
    def id(self) -> str | None: ...
    @property
    def method(self) -> str | None: ...
    @property
    def params(self) -> bytes | None: ...
    @property
    def result(self) -> bytes | None: ...
    @property
    def error(self) -> bytes | None: ...

# --- WebSocket ---

@final
class WsParser:
    """Incremental WS stream parser for one direction (for Python exposure)."""

    def __new__(
        cls, limits: Limits | None = None, *, deflate: str | None = None, from_client: bool | None = None
    ) -> WsParser: ...
    def feed(self, data: bytes) -> WsFeedResult: ...
    def is_disabled(self) -> bool: ...
    def deflate_disabled_reason(self) -> str | None:
        """Why inflating stopped for good, if it did. `None` while compressed
        messages are still inflated, and always without deflate."""

@final
class WsFeedResult:
    """Result of a single feed call (for Python exposure)."""

    @property
    def frames(self) -> list[WsFrame]: ...
    @property
    def messages(self) -> list[bytes]: ...
    @property
    def message_info(self) -> list[WsMessageInfo]: ...

@final
class WsFrame:
    """A single WS frame (for Python exposure)."""

    @property
    def fin(self) -> bool: ...
    @property
    def opcode(self) -> str: ...
    @property
    def masked(self) -> bool: ...
    @property
    def payload_len(self) -> int: ...
    @property
    def close_code(self) -> int | None: ...
    @property
    def rsv1(self) -> bool: ...
    @property
    def rsv2(self) -> bool: ...
    @property
    def rsv3(self) -> bool: ...

@final
class WsMessageInfo:
    """What is known of one WS data message besides its sampled payload."""

    @property
    def opcode(self) -> str: ...
    @property
    def deflate(self) -> str | None: ...

# --- gRPC framing ---

@final
class GrpcMessage:
    """Metadata for a single gRPC message (for Python exposure)."""

    @property
    def compressed(self) -> bool: ...
    @property
    def length(self) -> int: ...

@final
class GrpcFrames:
    """gRPC framing result for one direction's body (for Python exposure)."""

    @property
    def messages(self) -> list[GrpcMessage]: ...
    @property
    def truncated(self) -> bool: ...

def parse_grpc_frames(body: bytes) -> GrpcFrames: ...
def grpc_status_name(code: int) -> str: ...

# --- Agent CLI stream-json ---

@final
class ClaudeStreamEvent:
    """One parsed claude stream-json event (flat; kind discriminates)."""

    @property
    def kind(self) -> str: ...
    @property
    def session_id(self) -> str | None: ...
    @property
    def model(self) -> str | None: ...
    @property
    def message_id(self) -> str | None: ...
    @property
    def stop_reason(self) -> str | None: ...
    @property
    def tool_result_id(self) -> str | None: ...
    @property
    def parent_tool_use_id(self) -> str | None: ...
    @property
    def subtype(self) -> str | None: ...
    @property
    def task_id(self) -> str | None: ...
    @property
    def task_status(self) -> str | None: ...
    @property
    def task_tool_use_id(self) -> str | None: ...
    @property
    def content_json(self) -> bytes | None: ...
    @property
    def tool_uses(self) -> list[tuple[str, str, bytes]]: ...
    @property
    def input_tokens(self) -> int | None: ...
    @property
    def output_tokens(self) -> int | None: ...
    @property
    def cache_read_tokens(self) -> int | None: ...
    @property
    def cache_creation_tokens(self) -> int | None: ...
    @property
    def num_turns(self) -> int | None: ...
    @property
    def total_cost_usd(self) -> float | None: ...
    @property
    def duration_ms(self) -> int | None: ...
    @property
    def duration_api_ms(self) -> int | None: ...
    @property
    def is_error(self) -> bool: ...

def parse_claude_stream_line(data: bytes, outbound: bool) -> ClaudeStreamEvent | None:
    """Parse one stream-json line. Returns None for unknown/non-semantic lines."""

# --- AWS event stream ---

@final
class AwsEventStreamParser:
    """Incremental AWS event-stream (application/vnd.amazon.eventstream)
    parser: both CRCs checked, each message at most max_stream_buffer_bytes."""

    def __new__(cls, limits: Limits | None = None) -> AwsEventStreamParser: ...
    def feed(self, data: bytes) -> list[AwsEventMessage]: ...
    def disabled_reason(self) -> str | None:
        """Why the parser latched off, if it did. `None` while the stream is
        still parsing normally."""
    def buffered_len(self) -> int:
        """Bytes of an incomplete message currently held."""

@final
class AwsEventMessage:
    """One AWS event-stream message: its headers and payload."""

    @property
    def headers(self) -> list[tuple[str, bool | int | bytes | str]]:
        """(name, value) pairs in wire order; values are bool, int, bytes or str
        (timestamps as integer milliseconds, uuids as 16 bytes)."""
    @property
    def payload(self) -> bytes: ...
