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

# --- JSON-RPC ---

# --- WebSocket ---

@final
class WsParser:
    """Incremental WS stream parser for one direction (for Python exposure)."""

    def __new__(cls, limits: Limits | None = None) -> WsParser: ...
    def feed(self, data: bytes) -> WsFeedResult: ...
    def is_disabled(self) -> bool: ...

@final
class WsFeedResult:
    """Result of a single feed call (for Python exposure)."""

    @property
    def frames(self) -> list[WsFrame]: ...
    @property
    def messages(self) -> list[bytes]: ...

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
