"""WebSocket frames built by hand, shared by the tests that feed WsParser."""

from __future__ import annotations

import struct


def raw_frame(
    opcode: int,
    payload: bytes,
    *,
    fin: bool = True,
    key: bytes | None = None,
    rsv: int = 0,
    length_form: int | None = None,
) -> bytes:
    """A frame built by hand, for shapes wsproto refuses to write or read."""
    first = (0x80 if fin else 0) | (rsv << 4) | opcode
    mask_bit = 0x80 if key is not None else 0
    n = len(payload)
    form = length_form if length_form is not None else (0 if n < 126 else 126 if n < 65536 else 127)
    if form == 0:
        head = bytes([first, mask_bit | n])
    elif form == 126:
        head = bytes([first, mask_bit | 126]) + struct.pack(">H", n)
    else:
        head = bytes([first, mask_bit | 127]) + struct.pack(">Q", n)
    if key is None:
        return head + payload
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))
