"""Http1Parser against httptools (llhttp) and h11 on pipelined requests and large responses.

Every side yields the same thing to Python for each message: method and path
(or status), the header list and the whole body. httptools hands bytes to
Python callbacks; h11 is driven through its own readers and receive buffer
(the parsing half of its connection object, which would otherwise insist on
answering each request before reading the next).
"""

from __future__ import annotations

import time
from collections.abc import Callable

import h11
import httptools
from h11._connection import _body_framing
from h11._readers import (
    ChunkedReader,
    ContentLengthReader,
    Http10Reader,
    maybe_read_from_IDLE_client,
    maybe_read_from_SEND_RESPONSE_server,
)
from h11._receivebuffer import ReceiveBuffer

from velmor_sdk._velmor_native.protocol import Http1Parser

REQUESTS = 10_000
RESPONSES = 100
BODY = 1 << 20
CHUNK = 64 * 1024


def _requests(count: int) -> bytes:
    out = bytearray()
    for i in range(count):
        common = (
            f"Host: api.example.com\r\n"
            f"User-Agent: bench-client/1.4 (linux; x86_64)\r\n"
            f"Accept: application/json\r\n"
            f"Accept-Encoding: gzip, deflate\r\n"
            f"Connection: keep-alive\r\n"
            f"Authorization: Bearer sk-test-{i:08d}abcdefghijklmnop\r\n"
        )
        if i % 4 == 3:
            body = b'{"model":"m-1","input":"request %d","stream":false}' % i
            head = (f"POST /v1/items/{i}/events HTTP/1.1\r\n{common}"
                    f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n")
            out += head.encode() + body
        else:
            head = (f"GET /v1/items/{i}?page={i % 7}&sort=desc HTTP/1.1\r\n{common}"
                    f"X-Request-Id: 7f3c2a1e-{i:08d}\r\nCache-Control: no-cache\r\n\r\n")
            out += head.encode()
    return bytes(out)


def _responses(count: int, size: int, *, chunked: bool) -> bytes:
    body = bytes(range(256)) * (size // 256)
    out = bytearray()
    for _ in range(count):
        framing = "Transfer-Encoding: chunked" if chunked else f"Content-Length: {len(body)}"
        out += (f"HTTP/1.1 200 OK\r\nDate: Mon, 01 Jan 2024 00:00:00 GMT\r\nServer: bench\r\n"
                f"Content-Type: application/json\r\n{framing}\r\nX-Trace: abc\r\n\r\n").encode()
        if chunked:
            for i in range(0, len(body), 16384):
                piece = body[i:i + 16384]
                out += b"%x\r\n" % len(piece) + piece + b"\r\n"
            out += b"0\r\n\r\n"
        else:
            out += body
    return bytes(out)


def _chunks(data: bytes, size: int) -> list[bytes]:
    return [data[i:i + size] for i in range(0, len(data), size)]


def _ours(chunks: list[bytes], is_request: bool) -> list[tuple]:
    parser = Http1Parser(is_request)
    out = []
    if is_request:
        for chunk in chunks:
            for m in parser.feed(chunk):
                out.append((m.method, m.path, m.headers, m.body))
    else:
        for chunk in chunks:
            for m in parser.feed(chunk):
                out.append((m.status, m.headers, m.body))
    return out


class _Collector:
    __slots__ = ("parser", "is_request", "messages", "url", "headers", "body")

    def __init__(self, is_request: bool) -> None:
        self.is_request = is_request
        self.messages: list[tuple] = []
        self.url = b""
        self.headers: list[tuple[bytes, bytes]] = []
        self.body: list[bytes] = []

    def on_message_begin(self) -> None:
        self.url = b""
        self.headers = []
        self.body = []

    def on_url(self, url: bytes) -> None:
        self.url += url

    def on_header(self, name: bytes, value: bytes) -> None:
        self.headers.append((name, value))

    def on_body(self, body: bytes) -> None:
        self.body.append(body)

    def on_message_complete(self) -> None:
        if self.is_request:
            self.messages.append((self.parser.get_method(), self.url, self.headers, b"".join(self.body)))
        else:
            self.messages.append((self.parser.get_status_code(), self.headers, b"".join(self.body)))


def _httptools(chunks: list[bytes], is_request: bool) -> list[tuple]:
    collector = _Collector(is_request)
    parser = (httptools.HttpRequestParser if is_request else httptools.HttpResponseParser)(collector)
    collector.parser = parser
    for chunk in chunks:
        parser.feed_data(chunk)
    return collector.messages


_READERS = {"content-length": ContentLengthReader, "chunked": ChunkedReader, "http/1.0": Http10Reader}


def _h11(chunks: list[bytes], is_request: bool) -> list[tuple]:
    read_head = maybe_read_from_IDLE_client if is_request else maybe_read_from_SEND_RESPONSE_server
    buf = ReceiveBuffer()
    out: list[tuple] = []
    reader = None
    head = None
    body: list[bytes] = []
    for chunk in chunks:
        buf += chunk
        while True:
            if reader is None:
                head = read_head(buf)
                if head is None:
                    break
                kind, args = _body_framing(head.method if is_request else b"GET", head)
                reader = _READERS[kind](*args)
                body = []
                continue
            event = reader(buf)
            if event is None:
                break
            if type(event) is h11.Data:
                body.append(event.data)
            else:
                start = (head.method, head.target) if is_request else (head.status_code,)
                out.append((*start, head.headers.raw_items(), b"".join(body)))
                reader = None
    return out


def _normalise(messages: list[tuple]) -> list[tuple]:
    def text(value):
        return value.decode("latin-1") if isinstance(value, bytes) else value

    return [tuple(text(v) if not isinstance(v, list) else [(text(n), text(x)) for n, x in v] for v in m[:-1])
            + (m[-1],) for m in messages]


def _best(fn: Callable[[], object], repeat: int) -> float:
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def run(quick: bool = False) -> list[dict]:
    requests = REQUESTS // 10 if quick else REQUESTS
    responses = RESPONSES // 10 if quick else RESPONSES
    repeat = 2 if quick else 5
    request_stream = _requests(requests)
    cases = [
        (f"{requests} pipelined requests (8 headers), one feed", [request_stream], True),
        (f"{requests} pipelined requests (8 headers), 4 KiB feeds", _chunks(request_stream, 4096), True),
        (f"{responses} responses, 1 MiB Content-Length bodies, 64 KiB feeds",
         _chunks(_responses(responses, BODY, chunked=False), CHUNK), False),
        (f"{responses} responses, 1 MiB chunked bodies, 64 KiB feeds",
         _chunks(_responses(responses, BODY, chunked=True), CHUNK), False),
    ]
    rows = []
    for name, chunks, is_request in cases:
        ours = _normalise(_ours(chunks, is_request))
        for peer, fn in (("httptools", _httptools), ("h11", _h11)):
            if _normalise(fn(chunks, is_request)) != ours:
                raise AssertionError(f"{name}: {peer} disagrees")
        ours_s = _best(lambda: _ours(chunks, is_request), repeat)
        for peer, fn in (("httptools", _httptools), ("h11", _h11)):
            # h11 is slow enough that one pass is a fair measure.
            peer_repeat = 1 if peer == "h11" and not quick else repeat
            rows.append({"case": name, "ours_s": ours_s, "peer": peer,
                         "peer_s": _best(lambda: fn(chunks, is_request), peer_repeat)})
    return rows


if __name__ == "__main__":
    for row in run():
        size = ""
        print(f"{row['case']:<62} ours {row['ours_s'] * 1e3:8.2f} ms   {row['peer']:<9} "
              f"{row['peer_s'] * 1e3:9.2f} ms   x{row['peer_s'] / row['ours_s']:.1f}{size}")
