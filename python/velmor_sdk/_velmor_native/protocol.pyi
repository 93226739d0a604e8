"""Type stubs for the traffic parsers and semantic extraction."""

from typing import final


from . import Limits

# --- HTTP/1 ---

# --- HTTP/2 ---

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
