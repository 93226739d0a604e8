"""Real HTTP/2 traffic, recorded as the chunks each side sent, with the
transactions the parser is expected to hand back: h2's client and server
connections talking to each other, and grpcio and hypercorn/httpx sessions on
127.0.0.1 seen through a recording TCP relay."""

from __future__ import annotations

import asyncio
import random
import socket
import threading
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from typing import Any

import h2.config
import h2.connection
import h2.events
import h2.settings
from hpack import NeverIndexedHeaderTuple

from asgi_body import read_body
from recording_relay import Chunks, RecordingRelay


@dataclass
class Expected:
    stream_id: int
    method: str = ""
    path: str = ""
    status: int = 0
    request_body: bytes = b""
    response_body: bytes = b""
    truncated: bool = False
    content_type: str | None = None
    grpc_status: int | None = None
    grpc_message: str | None = None


def observed(txn: object) -> Expected:
    return Expected(**{name: getattr(txn, name) for name in Expected.__dataclass_fields__})


@dataclass
class Recording:
    chunks: list[tuple[bool, bytes]] = field(default_factory=list)  # (from_client, bytes) in wire order
    ended_requests: list[int] = field(default_factory=list)
    transactions: list[Expected] = field(default_factory=list)

    def direction(self, from_client: bool) -> bytes:
        return b"".join(data for side, data in self.chunks if side == from_client)


class Exchange:
    """A client and a server connection joined back to back; every byte either
    sends is recorded and delivered to the other."""

    def __init__(self, *, window: int | None = None) -> None:
        self.client = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding=None))
        self.server = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding=None))
        self.rec = Recording()
        self._streams: dict[int, Expected] = {}
        if window is not None:
            for conn in (self.client, self.server):
                conn.local_settings = h2.settings.Settings(
                    client=conn.config.client_side,
                    initial_values={h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window},
                )
        self.client.initiate_connection()
        self.server.initiate_connection()
        if window is not None:
            for conn in (self.client, self.server):
                conn.increment_flow_control_window(window - 65535)
        self.pump()

    def pump(self) -> None:
        while True:
            moved = False
            for conn, peer, from_client in ((self.client, self.server, True), (self.server, self.client, False)):
                data = conn.data_to_send()
                if not data:
                    continue
                moved = True
                self.rec.chunks.append((from_client, data))
                for event in peer.receive_data(data):
                    if isinstance(event, h2.events.DataReceived) and event.flow_controlled_length:
                        peer.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            if not moved:
                return

    def _send_body(
        self, conn: h2.connection.H2Connection, stream_id: int, body: bytes, end: bool, pad: int | None
    ) -> None:
        view = memoryview(body)
        while True:
            room = min(conn.local_flow_control_window(stream_id), conn.max_outbound_frame_size - (pad or 0) - 1)
            if room <= 0 and view:
                self.pump()
                continue
            piece, view = view[:room], view[room:]
            conn.send_data(stream_id, bytes(piece), end_stream=end and not view, pad_length=pad)
            self.pump()
            if not view:
                return

    def request(
        self,
        method: str,
        path: str,
        headers: list[tuple[str, str]] = (),  # type: ignore[assignment]
        body: bytes | None = None,
        *,
        end: bool = True,
        pad: int | None = None,
        priority: bool = False,
    ) -> int:
        stream_id = self.client.get_next_available_stream_id()
        block = [
            (":method", method),
            (":scheme", "https"),
            (":authority", "api.example.com"),
            (":path", path),
            *headers,
        ]
        kwargs = {"priority_weight": 200, "priority_depends_on": 0, "priority_exclusive": False} if priority else {}
        self.client.send_headers(stream_id, block, end_stream=end and not body, **kwargs)
        self.pump()
        exp = Expected(stream_id, method, path)
        for name, value in headers:
            if name == "content-type":
                exp.content_type = value
        if body:
            self._send_body(self.client, stream_id, body, end, pad)
            exp.request_body = body
        self._streams[stream_id] = exp
        if end:
            self.rec.ended_requests.append(stream_id)
        return stream_id

    def end_request(self, stream_id: int, body: bytes = b"", trailers: list[tuple[str, str]] | None = None) -> None:
        if body:
            self._send_body(self.client, stream_id, body, trailers is None, None)
            self._streams[stream_id].request_body += body
        if trailers is not None:
            self.client.send_headers(stream_id, trailers, end_stream=True)
        elif not body:
            self.client.end_stream(stream_id)
        self.pump()
        self.rec.ended_requests.append(stream_id)

    def respond(
        self,
        stream_id: int,
        status: int,
        headers: list[tuple[str, str]] = (),  # type: ignore[assignment]
        body: bytes = b"",
        trailers: list[tuple[str, str]] | None = None,
        *,
        pad: int | None = None,
        chunks: int = 1,
    ) -> None:
        exp = self._streams.setdefault(stream_id, Expected(stream_id))
        exp.status = status
        self.server.send_headers(
            stream_id, [(":status", str(status)), *headers], end_stream=not body and trailers is None
        )
        self.pump()
        self._note(exp, headers)
        if body:
            step = max(1, len(body) // chunks)
            for start in range(0, len(body), step):
                piece = body[start : start + step]
                last = start + step >= len(body)
                self._send_body(self.server, stream_id, piece, last and trailers is None, pad)
            exp.response_body = body
        if trailers is not None:
            self.server.send_headers(stream_id, trailers, end_stream=True)
            self.pump()
            self._note(exp, trailers)
        self.rec.transactions.append(exp)
        del self._streams[stream_id]

    def reset(self, stream_id: int) -> None:
        self.client.reset_stream(stream_id)
        self.pump()
        del self._streams[stream_id]

    def push(self, stream_id: int, path: str, body: bytes) -> None:
        promised = self.server.get_next_available_stream_id()
        self.server.push_stream(
            stream_id,
            promised,
            [(":method", "GET"), (":scheme", "https"), (":authority", "api.example.com"), (":path", path)],
        )
        self.pump()
        # A promised stream is not followed: its response arrives with no request.
        self._streams[promised] = Expected(promised)
        self.respond(promised, 200, [("content-type", "text/css")], body)

    @staticmethod
    def _note(exp: Expected, headers: list[tuple[str, str]]) -> None:
        for name, value in headers:
            if name == "content-type":
                exp.content_type = value
            elif name == "grpc-status":
                exp.grpc_status = int(value)
            elif name == "grpc-message":
                exp.grpc_message = value


def grpc_frame(payload: bytes) -> bytes:
    return b"\x00" + len(payload).to_bytes(4, "big") + payload


def mixed_connection(seed: int = 7, streams: int = 40) -> Recording:
    """GET, POST with bodies, gRPC with trailers, a push, a reset, padding,
    priority, a header block long enough to need CONTINUATION frames, and
    many streams open at once answered out of order."""
    rng = random.Random(seed)
    ex = Exchange()
    ua = [("user-agent", "velmor-test/1.0 (+https://example.com/agents)"), ("authorization", "Bearer " + "k" * 48)]

    get = ex.request("GET", "/v1/models", ua)
    ex.respond(get, 200, [("content-type", "application/json"), ("x-request-id", "r-1")], b'{"data":[]}')

    body = b'{"model":"gpt","messages":[' + b'{"role":"user","content":"hi"},' * 900 + b"{}]}"
    post = ex.request("POST", "/v1/chat/completions", [*ua, ("content-type", "application/json")], body, pad=17)
    sse = b"".join(b'data: {"i":%d}\n\n' % i for i in range(300)) + b"data: [DONE]\n\n"
    ex.respond(post, 200, [("content-type", "text/event-stream")], sse, chunks=25, pad=3)

    rpc_headers = [("content-type", "application/grpc+proto"), ("te", "trailers"), ("grpc-timeout", "5S")]
    rpc = ex.request("POST", "/pkg.Agent/Run", rpc_headers, grpc_frame(b"\x0a\x03abc"), end=False, priority=True)
    ex.end_request(rpc, grpc_frame(b"\x0a\x01z"))
    ex.respond(
        rpc,
        200,
        [("content-type", "application/grpc")],
        grpc_frame(b"\x12\x02ok") * 3,
        trailers=[("grpc-status", "0"), ("grpc-message", "all done")],
    )
    failing = ex.request("POST", "/pkg.Agent/Missing", rpc_headers, grpc_frame(b""))
    ex.respond(
        failing, 200, [("content-type", "application/grpc"), ("grpc-status", "5"), ("grpc-message", "no such method")]
    )

    big = ex.request("GET", "/big-headers", [("x-trace", "t" * 40000), *ua])
    ex.respond(big, 204, [("x-echo", "e" * 40000)])

    page = ex.request("GET", "/index.html", ua)
    ex.push(page, "/style.css", b"body{}")
    ex.respond(page, 200, [("content-type", "text/html; charset=utf-8")], b"<html></html>")

    gone = ex.request("POST", "/upload", [("content-type", "application/octet-stream")], b"\x00" * 100, end=False)
    ex.reset(gone)

    # Many streams at once: requests first, then answers out of order, with
    # header values that repeat (dynamic table hits) and vary (new entries).
    open_ids = []
    for i in range(streams):
        headers = [*ua, ("x-session", f"s-{i % 5}"), ("x-index", str(i)), ("content-type", "application/json")]
        sid = ex.request("POST", f"/v1/items/{i}", headers, b'{"n":%d}' % i, end=bool(i % 3))
        open_ids.append(sid)
    rng.shuffle(open_ids)
    for sid in open_ids:
        if sid not in ex.rec.ended_requests:
            ex.end_request(sid, b"")
        ex.respond(
            sid,
            rng.choice([200, 201, 404]),
            [("content-type", "application/json"), ("x-item", str(sid))],
            b'{"id":%d}' % sid * rng.randint(1, 40),
            chunks=rng.randint(1, 3),
        )
    return ex.rec


def small_connection() -> Recording:
    ex = Exchange()
    sid = ex.request("GET", "/a", [("accept", "text/plain")])
    ex.respond(sid, 200, [("content-type", "text/plain")], b"hello")
    rpc = ex.request("POST", "/svc/M", [("content-type", "application/grpc")], grpc_frame(b"hi"))
    ex.respond(
        rpc,
        200,
        [("content-type", "application/grpc")],
        grpc_frame(b"yo"),
        trailers=[("grpc-status", "3"), ("grpc-message", "bad")],
    )
    return ex.rec


def bulk_connection(streams: int = 1000, window: int = 2**31 - 1) -> Recording:
    """The benchmark's connection: many small request/response pairs."""
    ex = Exchange(window=window)
    headers = [("content-type", "application/json"), ("user-agent", "bench/1.0"), ("accept", "application/json")]
    for i in range(streams):
        sid = ex.request("POST", f"/v1/chat/completions?i={i}", headers, b'{"model":"m","input":"%d"}' % i)
        ex.respond(
            sid,
            200,
            [("content-type", "application/json"), ("x-request-id", f"req-{i}")],
            b'{"id":"%d","output":"ok"}' % i,
        )
    return ex.rec


def reset_during_continuation() -> Recording:
    """A request whose header block spans HEADERS and CONTINUATION frames,
    reset by the server between the two, as a capture interleaves the two
    directions. The block's entries enter the client's dynamic table all the
    same, and the requests after it refer to them."""
    ex = Exchange()
    # Small fields the encoder indexes, then one too large for the table,
    # sent without indexing, that makes the block need a CONTINUATION frame.
    headers = [
        ("content-type", "application/json"),
        ("x-session", "s-42"),
        *((f"x-h{i}", f"value-{i}") for i in range(8)),
        NeverIndexedHeaderTuple("x-blob", "b" * 40000),
    ]
    sid = ex.client.get_next_available_stream_id()
    block = [(":method", "POST"), (":scheme", "https"), (":authority", "api.example.com"), (":path", "/gone"), *headers]
    ex.client.send_headers(sid, block, end_stream=True)
    wire = ex.client.data_to_send()
    first_frame = 9 + int.from_bytes(wire[:3], "big")
    assert wire[first_frame + 3] == 0x9  # a CONTINUATION follows the HEADERS frame
    ex.server.receive_data(wire)
    ex.server.reset_stream(sid)
    rst = ex.server.data_to_send()
    ex.client.receive_data(rst)
    ex.rec.chunks += [(True, wire[:first_frame]), (False, rst), (True, wire[first_frame:])]
    for i in range(3):
        after = ex.request("POST", f"/after/{i}", headers, b'{"i":%d}' % i)
        ex.respond(after, 200, [("content-type", "application/json"), ("x-session", "s-42")], b'{"ok":%d}' % i)
    return ex.rec


def grpc_messages(body: bytes) -> list[bytes]:
    """The payloads of a gRPC body of uncompressed length-prefixed messages."""
    out, pos = [], 0
    while pos < len(body):
        assert body[pos] == 0 and pos + 5 <= len(body)
        end = pos + 5 + int.from_bytes(body[pos + 1 : pos + 5], "big")
        out.append(body[pos + 5 : end])
        pos = end
    return out


@dataclass
class GrpcCall:
    """One call as client and server logged it."""

    path: str
    requests: list[bytes]  # as the server received them
    responses: list[bytes]  # as the client received them
    code: int  # the status the client saw
    details: str


ECHO = "/velmor.test.Echo/"


def grpc_session() -> tuple[list[Chunks], list[GrpcCall]]:
    """Unary, server-streaming and bidirectional calls, with trailing
    metadata and failures, between grpcio's client and server on 127.0.0.1."""
    from concurrent import futures

    import grpc

    received: dict[str, list[bytes]] = {}

    def say(request: bytes, context: grpc.ServicerContext) -> bytes:
        received[ECHO + "Say"] = [request]
        context.set_trailing_metadata((("x-served-by", "echo"),))
        return b"echo:" + request

    def download(request: bytes, context: grpc.ServicerContext) -> Iterator[bytes]:
        received[ECHO + "Download"] = [request]
        for i in range(5):
            yield bytes([65 + i]) * 40000

    def chat(requests: Iterator[bytes], context: grpc.ServicerContext) -> Iterator[bytes]:
        got = received.setdefault(ECHO + "Chat", [])
        for request in requests:
            got.append(request)
            yield request[::-1]

    def missing(request: bytes, context: grpc.ServicerContext) -> bytes:
        received[ECHO + "Missing"] = [request]
        context.abort(grpc.StatusCode.NOT_FOUND, "no such item: caf\u00e9 100%")
        raise AssertionError("abort raises")

    handlers = {
        "Say": grpc.unary_unary_rpc_method_handler(say),
        "Download": grpc.unary_stream_rpc_method_handler(download),
        "Chat": grpc.stream_stream_rpc_method_handler(chat),
        "Missing": grpc.unary_unary_rpc_method_handler(missing),
    }
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler("velmor.test.Echo", handlers),))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    relay = RecordingRelay(port)
    calls: list[GrpcCall] = []
    try:
        with grpc.insecure_channel(f"127.0.0.1:{relay.port}", options=[("grpc.enable_http_proxy", 0)]) as channel:
            response, call = channel.unary_unary(ECHO + "Say").with_call(b"hello", metadata=(("x-request-id", "r-1"),))
            calls.append(GrpcCall(ECHO + "Say", [], [response], call.code().value[0], call.details() or ""))
            stream = channel.unary_stream(ECHO + "Download")(b"get")
            calls.append(GrpcCall(ECHO + "Download", [], list(stream), stream.code().value[0], stream.details() or ""))
            stream = channel.stream_stream(ECHO + "Chat")(iter([b"one", b"two" * 1000, b"", b"three"]))
            calls.append(GrpcCall(ECHO + "Chat", [], list(stream), stream.code().value[0], stream.details() or ""))
            try:
                channel.unary_unary(ECHO + "Missing")(b"item-7")
            except grpc.RpcError as error:
                calls.append(GrpcCall(ECHO + "Missing", [], [], error.code().value[0], error.details()))
    finally:
        server.stop(None).wait()
        relay.close()
    for c in calls:
        c.requests = received[c.path]
    return relay.connections, calls


@dataclass
class HttpExchange:
    """One request and its response as server and client logged them."""

    method: str
    path: str
    request_body: bytes  # as the server received it
    status: int  # the rest as the client received it
    content_type: str | None
    response_body: bytes


def hypercorn_session() -> tuple[list[Chunks], list[HttpExchange]]:
    """httpx's HTTP/2 client (prior knowledge, no TLS) against hypercorn:
    requests one after the other, then several at once answered out of order,
    with bodies large enough for flow control to step in."""
    import httpx
    from hypercorn.asyncio import serve
    from hypercorn.config import Config

    received: dict[str, tuple[str, bytes]] = {}

    async def app(scope: dict[str, Any], receive: Callable[..., Any], send: Callable[..., Any]) -> None:
        if scope["type"] == "lifespan":
            while (await receive())["type"] != "lifespan.shutdown":
                await send({"type": "lifespan.startup.complete"})
            await send({"type": "lifespan.shutdown.complete"})
            return
        body = await read_body(receive)
        path = scope["path"] + ("?" + scope["query_string"].decode() if scope["query_string"] else "")
        received[path] = (scope["method"], body)
        if scope["path"].startswith("/slow/"):
            await asyncio.sleep(0.02 * (5 - int(scope["path"][6:])))
        if scope["path"] == "/events":
            await send(
                {"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/event-stream")]}
            )
            for i in range(20):
                await send({"type": "http.response.body", "body": b'data: {"i":%d}\n\n' % i, "more_body": True})
            await send({"type": "http.response.body", "body": b"data: [DONE]\n\n"})
            return
        status = 404 if scope["path"] == "/missing" else 200
        reply = b'{"echo":%d,"tail":"%s"}' % (len(body), body[-8:].hex().encode()) * (2000 if "big" in path else 1)
        headers = [(b"content-type", b"application/json"), (b"x-request-path", path.encode())]
        await send({"type": "http.response.start", "status": status, "headers": headers})
        await send({"type": "http.response.body", "body": reply})

    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    config = Config()
    config.bind = [f"fd://{listener.detach()}"]  # hypercorn takes the socket over
    config.accesslog = None
    config.errorlog = None
    loop = asyncio.new_event_loop()
    stop = asyncio.Event()
    server = threading.Thread(target=loop.run_until_complete, args=(serve(app, config, shutdown_trigger=stop.wait),))
    server.start()
    relay = RecordingRelay(port)
    seen: list[tuple[str, str, httpx.Response]] = []

    async def client() -> None:
        base = f"http://127.0.0.1:{relay.port}"
        async with httpx.AsyncClient(base_url=base, http1=False, http2=True, trust_env=False) as http:

            async def call(method: str, path: str, body: bytes | None = None) -> None:
                response = await http.request(method, path, content=body, headers={"authorization": "Bearer sk-x"})
                seen.append((method, path, response))

            await call("GET", "/v1/models")
            await call("POST", "/v1/chat/completions?stream=false", b'{"model":"m","messages":[]}')
            await call("POST", "/upload/big", b"\x01\x02" * 150000)
            await call("GET", "/events")
            await call("DELETE", "/missing")
            await asyncio.gather(*(call("POST", f"/slow/{i}", b"%d" % i * 100) for i in range(5)))

    try:
        asyncio.run(client())
    finally:
        loop.call_soon_threadsafe(stop.set)
        server.join(timeout=10)
        loop.close()
        relay.close()
    exchanges = [
        HttpExchange(method, path, received[path][1], r.status_code, r.headers.get("content-type"), r.content)
        for method, path, r in seen
    ]
    return relay.connections, exchanges
