"""A small, independent encoder of AWS event-stream messages for the tests
(botocore only parses them); every message it writes is read back through
botocore's own EventStreamBuffer by `botocore_messages`."""

from __future__ import annotations

import json
import struct
import uuid
import zlib
from typing import Any

from botocore.eventstream import EventStreamBuffer

# Header values: bool, ("byte"|"short"|"int"|"long"|"timestamp", int), bytes, str, uuid.UUID.
HeaderValue = Any

_INTS = {"byte": (2, ">b"), "short": (3, ">h"), "int": (4, ">i"), "long": (5, ">q"), "timestamp": (8, ">q")}


def _header(name: str, value: HeaderValue) -> bytes:
    raw_name = name.encode()
    out = bytes([len(raw_name)]) + raw_name
    if value is True or value is False:
        return out + bytes([0 if value else 1])
    if isinstance(value, tuple):
        kind, number = value
        type_byte, layout = _INTS[kind]
        return out + bytes([type_byte]) + struct.pack(layout, number)
    if isinstance(value, bytes):
        return out + bytes([6]) + struct.pack(">H", len(value)) + value
    if isinstance(value, str):
        raw = value.encode()
        return out + bytes([7]) + struct.pack(">H", len(raw)) + raw
    if isinstance(value, uuid.UUID):
        return out + bytes([9]) + value.bytes
    raise TypeError(value)


def message(headers: list[tuple[str, HeaderValue]], payload: bytes) -> bytes:
    raw_headers = b"".join(_header(name, value) for name, value in headers)
    total = 12 + len(raw_headers) + len(payload) + 4
    prelude = struct.pack(">II", total, len(raw_headers))
    prelude += struct.pack(">I", zlib.crc32(prelude))
    body = prelude + raw_headers + payload
    return body + struct.pack(">I", zlib.crc32(body))


def event(event_type: str, payload: Any) -> bytes:
    """One event as Bedrock Runtime sends it: JSON payload, three string headers."""
    data = payload if isinstance(payload, bytes) else json.dumps(payload, separators=(",", ":")).encode()
    headers = [(":event-type", event_type), (":content-type", "application/json"), (":message-type", "event")]
    return message(headers, data)


def exception(exception_type: str, text: str) -> bytes:
    headers = [
        (":exception-type", exception_type),
        (":content-type", "application/json"),
        (":message-type", "exception"),
    ]
    return message(headers, json.dumps({"message": text}).encode())


def botocore_messages(stream: bytes) -> list[tuple[dict[str, Any], bytes]]:
    """(headers, payload) of each message, as botocore's parser reads them."""
    buffer = EventStreamBuffer()
    buffer.add_data(stream)
    return [(m.headers, m.payload) for m in buffer]
