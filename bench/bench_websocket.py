"""WsParser against wsproto's frame reader on 10,000 masked client frames, and
with permessage-deflate against websockets' own frame reader and
PerMessageDeflate decoder on the frames websockets wrote (zlib alone as the
floor)."""

from __future__ import annotations

import json
import os
import random
import zlib
from collections.abc import Generator

from websockets.extensions.permessage_deflate import PerMessageDeflate
from websockets.frames import Frame, Opcode
from websockets.streams import StreamReader
from wsproto.frame_protocol import FrameProtocol

from timing import best_of
from velmor_sdk._velmor_native.protocol import WsParser

FRAMES = 10_000
# What websockets negotiates by default (both sides 12-bit windows, context takeover).
DEFLATE = "permessage-deflate; server_max_window_bits=12; client_max_window_bits=12"
TAIL = b"\x00\x00\xff\xff"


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


def _deflate_extension() -> PerMessageDeflate:
    return PerMessageDeflate(
        remote_no_context_takeover=False,
        local_no_context_takeover=False,
        remote_max_window_bits=12,
        local_max_window_bits=12,
    )


def _json_messages(count: int, words: int, seed: int) -> list[str]:
    """Tool-call-like JSON texts of varied words, as agents send them."""
    rng = random.Random(seed)
    vocabulary = [
        "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10))) for _ in range(2000)
    ]
    return [
        json.dumps(
            {
                "jsonrpc": "2.0",
                "id": i,
                "method": "tools/call",
                "params": {
                    "name": "search",
                    "arguments": {"query": " ".join(rng.choice(vocabulary) for _ in range(words))},
                },
            },
            separators=(",", ":"),
        )
        for i in range(count)
    ]


def _compressed_client_stream(messages: list[str]) -> tuple[bytes, list[bytes]]:
    """The masked frames websockets writes as a client, and the compressed
    payloads alone (a twin compressor gives the same bytes)."""
    writer, twin = _deflate_extension(), _deflate_extension()
    out = bytearray()
    payloads = []
    for message in messages:
        out += Frame(Opcode.TEXT, message.encode()).serialize(mask=True, extensions=[writer])
        payloads.append(bytes(twin.encode(Frame(Opcode.TEXT, message.encode())).data))
    return bytes(out), payloads


def _ours_inflated(chunks: list[bytes]) -> int:
    parser = WsParser(deflate=DEFLATE, from_client=True)
    count = 0
    for chunk in chunks:
        result = parser.feed(chunk)
        count += len(result.frames) + len(result.messages)
    return count


def _websockets_frames(reader: StreamReader, extension: PerMessageDeflate, out: list) -> Generator[None, None, None]:
    while True:
        frame = yield from Frame.parse(reader.read_exact, mask=True, max_size=None, extensions=[extension])
        out.append(frame)


def _websockets_inflated(chunks: list[bytes]) -> int:
    reader = StreamReader()
    frames: list[Frame] = []
    parser = _websockets_frames(reader, _deflate_extension(), frames)
    next(parser)
    for chunk in chunks:
        reader.feed_data(chunk)
        next(parser)
    return len(frames) + sum(frame.fin for frame in frames)


def _zlib_inflated(payloads: list[bytes]) -> int:
    decoder = zlib.decompressobj(wbits=-12)
    total = 0
    for payload in payloads:
        total += len(decoder.decompress(payload + TAIL))
    return total


def _deflate_rows(quick: bool, repeat: int) -> list[dict]:
    count = 200 if quick else 2000
    cases = [
        (f"{count} compressed messages, JSON 2 KiB, 4 KiB chunks", _json_messages(count, 250, 1), 4096),
        (
            f"{count // 20} compressed messages, JSON 256 KiB (sampled to 64 KiB), 64 KiB chunks",
            _json_messages(count // 20, 32_000, 2),
            65536,
        ),
    ]
    rows = []
    for name, messages, chunk in cases:
        data, payloads = _compressed_client_stream(messages)
        chunks = _chunks(data, chunk)
        expected = [m.encode()[:65536] for m in messages]
        got = []
        parser = WsParser(deflate=DEFLATE, from_client=True)
        for c in chunks:
            got += parser.feed(c).messages
        if got != expected or _ours_inflated(chunks) != _websockets_inflated(chunks):
            raise AssertionError(f"{name}: results differ")
        ours = best_of(lambda: _ours_inflated(chunks), repeat)
        rows.append(
            {
                "case": name,
                "ours_s": ours,
                "peer": "websockets PerMessageDeflate",
                "peer_s": best_of(lambda: _websockets_inflated(chunks), repeat),
            }
        )
        rows.append(
            {
                "case": name,
                "ours_s": ours,
                "peer": "zlib decompressobj alone (floor)",
                "peer_s": best_of(lambda: _zlib_inflated(payloads), repeat),
            }
        )
    return rows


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
        rows.append(
            {
                "case": f"{frames} masked frames, {name}",
                "ours_s": best_of(lambda: _ours(chunks), repeat),
                "peer": "wsproto",
                "peer_s": best_of(lambda: _wsproto(chunks), repeat),
            }
        )
    return rows + _deflate_rows(quick, repeat)


if __name__ == "__main__":
    for row in run():
        print(
            f"{row['case']:<60} ours {row['ours_s'] * 1e3:9.2f} ms   {row['peer']} {row['peer_s'] * 1e3:9.2f} ms"
            f"   x{row['peer_s'] / row['ours_s']:.1f}"
        )
