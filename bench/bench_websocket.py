"""WsParser against wsproto's frame reader on 10,000 masked client frames."""

from __future__ import annotations

import os
from timing import best_of

from wsproto.frame_protocol import FrameProtocol

from velmor_sdk._velmor_native.protocol import WsParser

FRAMES = 10_000


def _client_stream(count: int, size: int, *, text: bool, fragments: int = 1) -> bytes:
    writer = FrameProtocol(client=True, extensions=[])
    payload = os.urandom(size // 2).hex() if text else os.urandom(size)
    piece = max(1, len(payload) // fragments)
    out = bytearray()
    for _ in range(count // fragments):
        for i in range(fragments):
            part = payload[i * piece : (i + 1) * piece] if i < fragments - 1 else payload[i * piece :]
            out += writer.send_data(part, fin=i == fragments - 1)
    return bytes(out)


def _chunks(data: bytes, size: int | None) -> list[bytes]:
    if size is None:
        return [data]
    return [data[i : i + size] for i in range(0, len(data), size)]


def _ours(chunks: list[bytes]) -> int:
    parser = WsParser()
    count = 0
    for chunk in chunks:
        result = parser.feed(chunk)
        count += len(result.frames) + len(result.messages)
    return count


def _wsproto(chunks: list[bytes]) -> int:
    reader = FrameProtocol(client=False, extensions=[])
    count = 0
    for chunk in chunks:
        reader.receive_bytes(chunk)
        for frame in reader.received_frames():
            # wsproto hands out partial frames as the payload arrives
            if frame.frame_finished:
                count += 1 + frame.message_finished
    return count


def run(quick: bool = False) -> list[dict]:
    frames = FRAMES // 10 if quick else FRAMES
    repeat = 2 if quick else 5
    cases = [
        ("text 64 B, one chunk", _client_stream(frames, 64, text=True), None),
        ("binary 1 KiB, 1400 B chunks", _client_stream(frames, 1024, text=False), 1400),
        ("binary 16 KiB, 4 fragments, 16 KiB chunks", _client_stream(frames, 16384, text=False, fragments=4), 16384),
    ]
    rows = []
    for name, data, chunk in cases:
        chunks = _chunks(data, chunk)
        if _ours(chunks) != _wsproto(chunks):
            raise AssertionError(f"{name}: results differ")
        rows.append({
            "case": f"{frames} masked frames, {name}",
            "ours_s": best_of(lambda: _ours(chunks), repeat),
            "peer": "wsproto",
            "peer_s": best_of(lambda: _wsproto(chunks), repeat),
        })
    return rows


if __name__ == "__main__":
    for row in run():
        print(f"{row['case']:<60} ours {row['ours_s'] * 1e3:9.2f} ms   {row['peer']} {row['peer_s'] * 1e3:9.2f} ms"
              f"   x{row['peer_s'] / row['ours_s']:.1f}")
