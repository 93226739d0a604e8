"""Reading the bundled sample captures.

A capture file is a sequence of records: one byte of direction (1 = client to
server, 0 = server to client), a 4-byte big-endian length, then the bytes
captured in that read.
"""

from __future__ import annotations

import struct
from importlib import resources

Record = tuple[bool, bytes]


def parse_capture(blob: bytes) -> list[Record]:
    records: list[Record] = []
    pos = 0
    while pos < len(blob):
        if len(blob) - pos < 5:
            raise ValueError(f"capture truncated at byte {pos}")
        (length,) = struct.unpack_from(">I", blob, pos + 1)
        start = pos + 5
        if start + length > len(blob):
            raise ValueError(f"capture record at byte {pos} runs past the end")
        records.append((blob[pos] == 1, blob[start : start + length]))
        pos = start + length
    return records


def sample(name: str) -> list[Record]:
    return parse_capture((resources.files("velmor_sdk") / "samples" / name).read_bytes())


def direction(records: list[Record], from_client: bool) -> list[bytes]:
    return [data for client, data in records if client == from_client]
