"""Type stubs for the traffic parsers and semantic extraction."""

from typing import final


from . import Limits

# --- HTTP/1 ---

# --- HTTP/2 ---

# --- LLM semantics ---

# --- JSON-RPC ---

# --- WebSocket ---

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
