"""Type stubs for the envelope and OTLP codecs."""

from collections.abc import Sequence
from typing import Any

from . import Limits

# --- envelope encoding ---

def encode_envelope_py(
    envelope: Any,
    pii_mode: str = "off",
    pii_disabled: Sequence[str] = ...,
    limits: Limits | None = None,
) -> bytes: ...

encode_envelope = encode_envelope_py

# --- envelope decoding ---

def decode_envelope_py(data: bytes) -> dict[str, Any]: ...

decode_envelope = decode_envelope_py

# --- OTLP export ---

def encode_otlp_traces(
    envelope: Any,
    pii_mode: str = "off",
    pii_disabled: Sequence[str] = ...,
    limits: Limits | None = None,
) -> bytes: ...
def encode_otlp_requests(
    envelope: Any,
    pii_mode: str = "off",
    pii_disabled: Sequence[str] = ...,
    limits: Limits | None = None,
    compress: bool = True,
) -> tuple[list[bytes], int]: ...

# --- OTLP decoding ---

def decode_otlp_traces(data: bytes) -> dict[str, Any]: ...

# --- vocabulary ---

def vocabulary_tables() -> dict[str, dict[str, int]]: ...
