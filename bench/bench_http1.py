"""Http1Parser against httptools (llhttp) and h11 on pipelined requests and large responses;
Http1Connection against a request and a response parser of each peer on both directions of
keep-alive connections.

Every side yields the same thing to Python for each message: method and path
(or status), the header list and the whole body. httptools hands bytes to
Python callbacks; h11 is driven through its own readers and receive buffer
(the parsing half of its connection object, which would otherwise insist on
answering each request before reading the next). Timed runs hand each message
to the consumer and drop it, as a capture pipeline does; the results are
compared once, kept whole, before timing.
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

from velmor_sdk._velmor_native.protocol import Http1Connection, Http1Parser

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
            head = (
                f"POST /v1/items/{i}/events HTTP/1.1\r\n{common}"
                f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n"
            )
            out += head.encode() + body
        else:
            head = (
                f"GET /v1/items/{i}?page={i % 7}&sort=desc HTTP/1.1\r\n{common}"
                f"X-Request-Id: 7f3c2a1e-{i:08d}\r\nCache-Control: no-cache\r\n\r\n"
            )
            out += head.encode()
    return bytes(out)


def _responses(count: int, size: int, *, chunked: bool) -> bytes:
    body = bytes(range(256)) * (size // 256)
    out = bytearray()
    for _ in range(count):
        framing = "Transfer-Encoding: chunked" if chunked else f"Content-Length: {len(body)}"
        out += (
            f"HTTP/1.1 200 OK\r\nDate: Mon, 01 Jan 2024 00:00:00 GMT\r\nServer: bench\r\n"
            f"Content-Type: application/json\r\n{framing}\r\nX-Trace: abc\r\n\r\n"
        ).encode()
        if chunked:
            for i in range(0, len(body), 16384):
                piece = body[i : i + 16384]
                out += b"%x\r\n" % len(piece) + piece + b"\r\n"
            out += b"0\r\n\r\n"
        else:
            out += body
    return bytes(out)


def _small_responses(count: int) -> bytes:
    out = bytearray()
    for i in range(count):
        body = b'{"id":%d,"object":"item","status":"ok","tokens":[1,2,3]}' % i
        out += (
            f"HTTP/1.1 200 OK\r\nDate: Mon, 01 Jan 2024 00:00:00 GMT\r\nServer: bench\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n"
        ).encode() + body
    return bytes(out)


def _chunks(data: bytes, size: int) -> list[bytes]:
    return [data[i : i + size] for i in range(0, len(data), size)]


class _Sink:
    """Keeps every message (for the comparison) or only counts them (timed runs)."""

    __slots__ = ("keep", "messages", "count")

    def __init__(self, keep: bool) -> None:
        self.keep = keep
        self.messages: list[tuple] = []
        self.count = 0

    def __call__(self, message: tuple) -> None:
        self.count += 1
        if self.keep:
            self.messages.append(message)


def _ours(chunks: list[bytes], is_request: bool, sink: _Sink) -> None:
    parser = Http1Parser(is_request)
    if is_request:
        for chunk in chunks:
            for m in parser.feed(chunk):
                sink((m.method, m.path, m.headers, m.body))
    else:
        for chunk in chunks:
            for m in parser.feed(chunk):
                sink((m.status, m.headers, m.body))


class _Collector:
    __slots__ = ("parser", "is_request", "sink", "url", "headers", "body")

    def __init__(self, is_request: bool, sink: _Sink) -> None:
        self.is_request = is_request
        self.sink = sink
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
            self.sink((self.parser.get_method(), self.url, self.headers, b"".join(self.body)))
        else:
            self.sink((self.parser.get_status_code(), self.headers, b"".join(self.body)))


def _httptools(chunks: list[bytes], is_request: bool, sink: _Sink) -> None:
    collector = _Collector(is_request, sink)
    parser = (httptools.HttpRequestParser if is_request else httptools.HttpResponseParser)(collector)
    collector.parser = parser
    for chunk in chunks:
        parser.feed_data(chunk)


_READERS = {"content-length": ContentLengthReader, "chunked": ChunkedReader, "http/1.0": Http10Reader}


def _h11(chunks: list[bytes], is_request: bool, sink: _Sink) -> None:
    read_head = maybe_read_from_IDLE_client if is_request else maybe_read_from_SEND_RESPONSE_server
    buf = ReceiveBuffer()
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
                sink((*start, head.headers.raw_items(), b"".join(body)))
                reader = None


def _ours_connection(chunks: list[tuple[bool, bytes]], sink: _Sink) -> None:
    connection = Http1Connection()
    for from_client, chunk in chunks:
        for e in connection.feed(from_client, chunk):
            request, response = e.request, e.response
            sink((request.method, request.path, request.headers, request.body))
            sink((response.status, response.headers, response.body))


def _peer_connection(
    fn: Callable[[list[bytes], bool, _Sink], None],
) -> Callable[[list[tuple[bool, bytes]], _Sink], None]:
    """A request parser and a response parser of the peer, each fed its direction."""

    def run(chunks: list[tuple[bool, bytes]], sink: _Sink) -> None:
        requests, responses = _Sink(sink.keep), _Sink(sink.keep)
        fn([c for side, c in chunks if side], True, requests)
        fn([c for side, c in chunks if not side], False, responses)
        sink.count += requests.count + responses.count
        for pair in zip(requests.messages, responses.messages):
            sink.messages.extend(pair)

    return run


def _normalise(messages: list[tuple]) -> list[tuple]:
    def text(value):
        return value.decode("latin-1") if isinstance(value, bytes) else value

    return [
        tuple(text(v) if not isinstance(v, list) else [(text(n), text(x)) for n, x in v] for v in m[:-1]) + (m[-1],)
        for m in messages
    ]


def _kept(fn: Callable[[list[bytes], bool, _Sink], None], chunks: list[bytes], is_request: bool) -> list[tuple]:
    sink = _Sink(keep=True)
    fn(chunks, is_request, sink)
    return _normalise(sink.messages)


def _kept_connection(
    fn: Callable[[list[tuple[bool, bytes]], _Sink], None], chunks: list[tuple[bool, bytes]]
) -> list[tuple]:
    sink = _Sink(keep=True)
    fn(chunks, sink)
    return _normalise(sink.messages)


def _best_pair(ours: Callable[[], object], peer: Callable[[], object], repeat: int) -> tuple[float, float]:
    """Best times of both sides, their runs interleaved so both see the same machine."""
    best = [float("inf"), float("inf")]
    for _ in range(repeat):
        for side, fn in enumerate((ours, peer)):
            start = time.perf_counter()
            fn()
            best[side] = min(best[side], time.perf_counter() - start)
    return best[0], best[1]


def run(quick: bool = False) -> list[dict]:
    requests = REQUESTS // 10 if quick else REQUESTS
    responses = RESPONSES // 10 if quick else RESPONSES
    repeat = 2 if quick else 5
    request_stream = _requests(requests)
    cases = [
        (f"{requests} pipelined requests (8 headers), one feed", [request_stream], True),
        (f"{requests} pipelined requests (8 headers), 4 KiB feeds", _chunks(request_stream, 4096), True),
        (
            f"{responses} responses, 1 MiB Content-Length bodies, 64 KiB feeds",
            _chunks(_responses(responses, BODY, chunked=False), CHUNK),
            False,
        ),
        (
            f"{responses} responses, 1 MiB chunked bodies, 64 KiB feeds",
            _chunks(_responses(responses, BODY, chunked=True), CHUNK),
            False,
        ),
    ]
    rows = []
    for name, chunks, is_request in cases:
        expected = _kept(_ours, chunks, is_request)
        for peer, fn in (("httptools", _httptools), ("h11", _h11)):
            if _kept(fn, chunks, is_request) != expected:
                raise AssertionError(f"{name}: {peer} disagrees")
        for peer, fn in (("httptools", _httptools), ("h11", _h11)):
            ours_s, peer_s = _best_pair(
                lambda: _ours(chunks, is_request, _Sink(keep=False)),
                lambda: fn(chunks, is_request, _Sink(keep=False)),
                repeat,
            )
            rows.append({"case": name, "ours_s": ours_s, "peer": peer, "peer_s": peer_s})

    # Both directions of keep-alive connections: 4 KiB captures, alternating as the
    # requests and responses of a pipelining client would arrive.
    client = _chunks(request_stream, 4096)
    server = _chunks(_small_responses(requests), 4096)
    both = [c for pair in zip(client, server) for c in ((True, pair[0]), (False, pair[1]))]
    both += [(True, c) for c in client[len(server) :]] + [(False, c) for c in server[len(client) :]]
    name = f"{requests} requests and responses, one Http1Connection, 4 KiB feeds"
    expected = _kept_connection(_ours_connection, both)
    for peer, fn in (("httptools", _httptools), ("h11", _h11)):
        if _kept_connection(_peer_connection(fn), both) != expected:
            raise AssertionError(f"{name}: {peer} disagrees")
        ours_s, peer_s = _best_pair(
            lambda: _ours_connection(both, _Sink(keep=False)),
            lambda: _peer_connection(fn)(both, _Sink(keep=False)),
            repeat,
        )
        rows.append({"case": name, "ours_s": ours_s, "peer": peer, "peer_s": peer_s})
    return rows


if __name__ == "__main__":
    for row in run():
        print(
            f"{row['case']:<62} ours {row['ours_s'] * 1e3:8.2f} ms   {row['peer']:<9} "
            f"{row['peer_s'] * 1e3:9.2f} ms   x{row['peer_s'] / row['ours_s']:.1f}"
        )
