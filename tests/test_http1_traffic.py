"""Http1Connection against real traffic: clients (requests, httpx, http.client, aiohttp,
websockets) talk to servers (uvicorn with h11 and with httptools, aiohttp, http.server)
through a recording relay on 127.0.0.1; the recorded bytes, fed to one Http1Connection per
TCP connection, must give the exchanges that the clients and servers logged."""

from __future__ import annotations

import asyncio
import contextlib
import http.client
import http.server
import socket
import threading
from collections.abc import Callable, Iterator
from typing import Any

import pytest

from asgi_body import read_body
from recording_relay import Chunks, RecordingRelay
from velmor_sdk._velmor_native.protocol import Http1Connection, Http1Exchange, WsParser

uvicorn = pytest.importorskip("uvicorn")
aiohttp = pytest.importorskip("aiohttp")
from aiohttp import web  # noqa: E402

requests = pytest.importorskip("requests")
httpx = pytest.importorskip("httpx")
websockets_sync = pytest.importorskip("websockets.sync.client")

BIG = b"x" * 1000
WS_TEXT = "hello over websocket"

# ---------------------------------------------------------------- servers

Log = list[tuple[str, str, bytes]]  # server side: method, path, request body


def asgi_app(log: Log) -> Callable[..., Any]:
    async def app(scope: dict, receive: Callable, send: Callable) -> None:
        if scope["type"] == "websocket":
            await receive()  # connect
            await send({"type": "websocket.accept"})
            message = await receive()
            log.append(("WS", scope["path"], message.get("text", "").encode()))
            await send({"type": "websocket.send", "text": message.get("text", "")})
            await send({"type": "websocket.close", "code": 1000})
            return
        if scope["type"] != "http":
            return
        body = await read_body(receive)
        method, path = scope["method"], scope["path"]
        log.append((method, path, body))
        status, headers, chunks = route(path, body)
        await send({"type": "http.response.start", "status": status, "headers": headers})
        for i, chunk in enumerate(chunks):
            await send({"type": "http.response.body", "body": chunk, "more_body": i + 1 < len(chunks)})
        if not chunks:
            await send({"type": "http.response.body", "body": b""})

    return app


def route(path: str, body: bytes) -> tuple[int, list[tuple[bytes, bytes]], list[bytes]]:
    """Status, headers and body pieces; a body in several pieces has no length (chunked)."""
    if path == "/big":
        return 200, [(b"content-type", b"text/plain"), (b"content-length", b"1000")], [BIG]
    if path == "/small":
        return 200, [(b"content-type", b"text/plain"), (b"content-length", b"5")], [b"small"]
    if path == "/echo":
        return 200, [(b"content-type", b"application/octet-stream")], [b"echo:", body, b":end"]
    if path == "/empty":
        return 204, [], []
    if path == "/cached":
        return 304, [(b"etag", b'"v1"')], []
    return 404, [(b"content-length", b"0")], []


@contextlib.contextmanager
def uvicorn_server(http_impl: str) -> Iterator[tuple[int, Log]]:
    log: Log = []
    sock = socket.create_server(("127.0.0.1", 0))
    config = uvicorn.Config(asgi_app(log), http=http_impl, ws="wsproto", lifespan="off", log_level="error")
    server = uvicorn.Server(config)
    thread = threading.Thread(target=server.run, kwargs={"sockets": [sock]}, daemon=True)
    thread.start()
    while not server.started:
        threading.Event().wait(0.01)
    try:
        yield sock.getsockname()[1], log
    finally:
        server.should_exit = True
        thread.join(timeout=10)
        sock.close()


@contextlib.contextmanager
def aiohttp_server() -> Iterator[tuple[int, Log]]:
    log: Log = []

    async def handle(request: web.Request) -> web.StreamResponse:
        body = await request.read()
        log.append((request.method, request.path, body))
        status, headers, chunks = route(request.path, body)
        if len(chunks) > 1:
            response = web.StreamResponse(status=status, headers={k.decode(): v.decode() for k, v in headers})
            response.enable_chunked_encoding()
            await response.prepare(request)
            for chunk in chunks:
                await response.write(chunk)
            await response.write_eof()
            return response
        return web.Response(
            status=status,
            body=b"".join(chunks) or None,
            headers={k.decode(): v.decode() for k, v in headers if k != b"content-length"},
        )

    async def websocket(request: web.Request) -> web.WebSocketResponse:
        ws = web.WebSocketResponse()
        await ws.prepare(request)
        message = await ws.receive()
        log.append(("WS", request.path, message.data.encode()))
        await ws.send_str(message.data)
        await ws.close()
        return ws

    app = web.Application()
    app.router.add_get("/ws", websocket)
    app.router.add_route("*", "/{tail:.*}", handle)
    sock = socket.create_server(("127.0.0.1", 0))
    loop = asyncio.new_event_loop()
    runner = web.AppRunner(app, access_log=None)
    loop.run_until_complete(runner.setup())
    loop.run_until_complete(web.SockSite(runner, sock).start())
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    try:
        yield sock.getsockname()[1], log
    finally:
        loop.call_soon_threadsafe(loop.stop)
        thread.join(timeout=10)
        loop.run_until_complete(runner.cleanup())
        loop.close()


def dechunk(rfile: Any) -> bytes:
    body = b""
    while True:
        size = int(rfile.readline().split(b";")[0], 16)
        if size == 0:
            while rfile.readline() not in (b"\r\n", b"\n", b""):
                pass
            return body
        body += rfile.read(size)
        rfile.readline()


@contextlib.contextmanager
def stdlib_server() -> Iterator[tuple[int, Log]]:
    log: Log = []

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args: Any) -> None:
            pass

        def serve(self, with_body: bool) -> None:
            if "chunked" in self.headers.get("Transfer-Encoding", ""):
                body = dechunk(self.rfile)
            else:
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            log.append((self.command, self.path, body))
            status, headers, chunks = route(self.path, body)
            self.send_response(status)
            for name, value in headers:
                self.send_header(name.decode(), value.decode())
            if len(chunks) > 1:
                self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            if not with_body:
                return
            if len(chunks) > 1:
                for chunk in chunks:
                    if chunk:
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                self.wfile.write(b"0\r\n\r\n")
            else:
                self.wfile.write(b"".join(chunks))

        def do_GET(self) -> None:
            self.serve(True)

        def do_POST(self) -> None:
            self.serve(True)

        def do_HEAD(self) -> None:
            self.serve(False)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server.server_address[1], log
    finally:
        server.shutdown()
        server.server_close()
        thread.join(timeout=10)


SERVERS: dict[str, Callable[[], contextlib.AbstractContextManager[tuple[int, Log]]]] = {
    "uvicorn-h11": lambda: uvicorn_server("h11"),
    "uvicorn-httptools": lambda: uvicorn_server("httptools"),
    "aiohttp": aiohttp_server,
    "http.server": stdlib_server,
}
WS_SERVERS = {"uvicorn-h11", "uvicorn-httptools", "aiohttp"}

# ---------------------------------------------------------------- clients

Seen = list[tuple[str, str, int, bytes]]  # client side: method, path, status, response body


def pieces() -> Iterator[bytes]:
    yield b"first piece,"
    yield b"second piece"


SENT = b"first piece,second piece"


def client_requests(port: int) -> Seen:
    seen: Seen = []
    with requests.Session() as session:
        base = f"http://127.0.0.1:{port}"
        for method, path, body in [
            ("HEAD", "/big", None),
            ("GET", "/small", None),
            ("POST", "/echo", pieces()),
            ("GET", "/empty", None),
            ("HEAD", "/big", None),
            ("GET", "/cached", None),
            ("GET", "/big", None),
        ]:
            response = session.request(method, base + path, data=body)
            seen.append((method, path, response.status_code, response.content))
    return seen


def client_httpx(port: int) -> Seen:
    seen: Seen = []
    with httpx.Client(base_url=f"http://127.0.0.1:{port}") as client:
        for method, path, body in [
            ("GET", "/small", None),
            ("HEAD", "/big", None),
            ("POST", "/echo", pieces()),
            ("GET", "/cached", None),
            ("GET", "/empty", None),
            ("GET", "/big", None),
        ]:
            response = client.request(method, path, content=body)
            seen.append((method, path, response.status_code, response.content))
    return seen


def client_http_client(port: int) -> Seen:
    seen: Seen = []
    connection = http.client.HTTPConnection("127.0.0.1", port)
    for method, path, body, headers in [
        ("HEAD", "/big", None, {}),
        ("POST", "/echo", b"expecting", {"Expect": "100-continue"}),
        ("GET", "/small", None, {}),
        ("POST", "/echo", SENT, {"Transfer-Encoding": "chunked"}),
        ("GET", "/empty", None, {}),
    ]:
        if headers.get("Transfer-Encoding"):
            connection.request(method, path, body=iter([SENT[:5], SENT[5:]]), headers=headers, encode_chunked=True)
        else:
            connection.request(method, path, body=body, headers=headers)
        response = connection.getresponse()
        seen.append((method, path, response.status, response.read()))
    connection.close()
    return seen


def client_aiohttp(port: int) -> Seen:
    async def run() -> Seen:
        seen: Seen = []

        async def agen() -> Any:
            for piece in pieces():
                yield piece

        connector = aiohttp.TCPConnector(limit=1)
        async with aiohttp.ClientSession(f"http://127.0.0.1:{port}", connector=connector) as session:
            for method, path, kwargs in [
                ("HEAD", "/big", {}),
                ("GET", "/small", {}),
                ("POST", "/echo", {"data": b"continue me", "expect100": True}),
                ("POST", "/echo", {"data": agen()}),
                ("GET", "/cached", {}),
                ("GET", "/empty", {}),
            ]:
                async with session.request(method, path, **kwargs) as response:
                    seen.append((method, path, response.status, await response.read()))
        return seen

    return asyncio.run(run())


def client_websockets(port: int) -> Seen:
    with websockets_sync.connect(f"ws://127.0.0.1:{port}/ws", compression=None) as ws:
        ws.send(WS_TEXT)
        reply = ws.recv()
    return [("GET", "/ws", 101, b""), ("WS", "/ws", 0, str(reply).encode())]


def client_aiohttp_ws(port: int) -> Seen:
    async def run() -> Seen:
        async with aiohttp.ClientSession() as session:
            async with session.ws_connect(f"http://127.0.0.1:{port}/ws") as ws:
                await ws.send_str(WS_TEXT)
                reply = await ws.receive()
        return [("GET", "/ws", 101, b""), ("WS", "/ws", 0, reply.data.encode())]

    return asyncio.run(run())


CLIENTS: dict[str, Callable[[int], Seen]] = {
    "requests": client_requests,
    "httpx": client_httpx,
    "http.client": client_http_client,
    "aiohttp": client_aiohttp,
}
WS_CLIENTS: dict[str, Callable[[int], Seen]] = {"websockets": client_websockets, "aiohttp": client_aiohttp_ws}

# ---------------------------------------------------------------- checks


def replay(record: Chunks, order: str) -> tuple[list[Http1Exchange], Http1Connection]:
    """Feeds one recorded connection in arrival order, or all client bytes first."""
    connection = Http1Connection()
    if order == "client-first":
        record = [c for c in record if c[0]] + [c for c in record if not c[0]]
    exchanges = [e for side, data in record for e in connection.feed(side, data)]
    exchanges += connection.close()
    assert connection.disabled_reason() is None
    return exchanges, connection


def check_exchanges(exchanges: list[Http1Exchange], server_log: Log, client_seen: Seen, server_bytes: bytes) -> None:
    http_seen = [s for s in client_seen if s[0] != "WS"]
    http_log = [entry for entry in server_log if entry[0] != "WS"]
    assert [
        (e.request.method, e.request.path, e.response and e.response.status, e.response and e.response.body)
        for e in exchanges
    ] == http_seen
    # The server logs the request bodies it read; a websocket handshake logs nothing.
    assert [(e.request.method, e.request.path, e.request.body) for e in exchanges if not e.upgraded] == http_log
    for e in exchanges:
        assert e.response is not None and not e.response.truncated and not e.request.truncated
        assert all(i.status is not None and 100 <= i.status < 200 and i.status != 101 for i in e.interim)
        assert e.upgraded == (e.response.status == 101)
    assert sum(len(e.interim) for e in exchanges) == server_bytes.count(b" 100 Continue\r\n")


def run_through_relay(server_name: str, client: Callable[[int], Seen]) -> tuple[list[Chunks], Log, Seen]:
    """Runs the client against the server through a relay: the recorded connections and both logs."""
    with SERVERS[server_name]() as (port, log):
        relay = RecordingRelay(port)
        seen = client(relay.port)
        records = relay.close()
    assert records
    return records, log, seen


@pytest.mark.parametrize("server_name", list(SERVERS))
@pytest.mark.parametrize("client_name", list(CLIENTS))
def test_replayed_connections_give_the_logged_exchanges(server_name: str, client_name: str) -> None:
    records, log, seen = run_through_relay(server_name, CLIENTS[client_name])
    for order in ("arrival", "client-first"):
        exchanges: list[Http1Exchange] = []
        server_bytes = b""
        for record in records:
            exchanges += replay(record, order)[0]
            server_bytes += b"".join(data for side, data in record if not side)
        check_exchanges(exchanges, log, seen, server_bytes)
    # HEAD answered with a Content-Length and no body did not swallow what followed.
    heads = [s for s in seen if s[0] == "HEAD"]
    assert heads and all(s[2] == 200 and s[3] == b"" for s in heads)


@pytest.mark.parametrize("server_name", sorted(WS_SERVERS))
@pytest.mark.parametrize("client_name", list(WS_CLIENTS))
def test_websocket_upgrade_hands_the_frames_to_the_websocket_parser(server_name: str, client_name: str) -> None:
    [connection_record], log, seen = run_through_relay(server_name, WS_CLIENTS[client_name])
    for order in ("arrival", "client-first"):
        exchanges, connection = replay(connection_record, order)
        check_exchanges(exchanges, log, seen, b"")
        assert [e.upgraded for e in exchanges] == [True]
        upgraded = connection.take_upgraded()
        assert upgraded is not None
        client_bytes, server_bytes = upgraded
        to_server, to_client = WsParser().feed(client_bytes), WsParser().feed(server_bytes)
        assert to_server.messages[0] == WS_TEXT.encode() == to_client.messages[0] == seen[1][3] == log[-1][2]
        assert all(f.masked for f in to_server.frames) and not any(f.masked for f in to_client.frames)
