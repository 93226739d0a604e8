"""``python -m velmor_sdk proxy --upstream URL``: an observing reverse proxy for LLM APIs.

Each client connection gets its own upstream connection and the bytes are
relayed as they arrive, both ways; only the Host header of each request is set
to the upstream's. A copy of both directions goes through ``Http1Connection``,
and each completed exchange becomes a span (an LLM span when
``parse_llm_semantics`` recognises it, an HTTP client span otherwise) handed to
the background exporter, so the relay never waits on a collector.
"""

from __future__ import annotations

import argparse
import asyncio
import collections
import ipaddress
import signal
import ssl
import sys
import time
from dataclasses import dataclass, field
from urllib.parse import urlsplit

from velmor_sdk import model
from velmor_sdk._cli import spans
from velmor_sdk._cli.exporter import Exporter, ExportStats
from velmor_sdk._cli.mcp_wrap import add_export_arguments
from velmor_sdk._cli.request_framing import RequestRewriter
from velmor_sdk._velmor_native import Limits, protocol

READ_SIZE = 262144
STREAM_LIMIT = 1 << 20  # bytes asyncio may buffer per direction before it stops reading
CONNECT_TIMEOUT_S = 10.0
FIRST_REQUEST_TIMEOUT_S = 10.0


@dataclass(frozen=True)
class Upstream:
    scheme: str
    host: str
    port: int

    @property
    def host_header(self) -> str:
        host = f"[{self.host}]" if ":" in self.host else self.host
        return host if self.port == (443 if self.scheme == "https" else 80) else f"{host}:{self.port}"

    @property
    def url(self) -> str:
        return f"{self.scheme}://{self.host_header}"


def parse_upstream(text: str) -> Upstream:
    url = urlsplit(text)
    if url.scheme not in ("http", "https") or not url.hostname:
        raise ValueError(f"--upstream must be an http:// or https:// URL, got {text!r}")
    if url.path not in ("", "/") or url.query or url.username:
        raise ValueError(
            "--upstream takes only scheme, host and port; paths pass through unchanged "
            "(point the client at the proxy with the path it would use upstream, e.g. .../v1)"
        )
    return Upstream(url.scheme, url.hostname, url.port or (443 if url.scheme == "https" else 80))


def parse_listen(text: str) -> tuple[str, int]:
    host, colon, port = text.rpartition(":")
    if not colon or not port.isdigit() or int(port) > 65535:
        raise ValueError(f"--listen must be HOST:PORT, got {text!r}")
    return host.strip("[]") or "127.0.0.1", int(port)


def stream_finished(body: bytes) -> bool:
    """Whether a server-sent event body ends with its provider's final event."""
    tail = body[-256:].rstrip()
    return tail.endswith(b"data: [DONE]") or b"event: message_stop" in tail


def asks_to_switch(request: protocol.RawHttpMessage) -> bool:
    """An Upgrade or CONNECT request, whose answer decides whether the connection stays HTTP/1."""
    return request.method == "CONNECT" or any(name.lower() == "upgrade" for name, _ in request.headers)


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


@dataclass
class ProxyStats:
    exchanges: int = 0
    llm_exchanges: int = 0
    input_tokens: int = 0
    output_tokens: int = 0
    aborted: int = 0
    upstream_failures: int = 0
    unobserved: int = 0


@dataclass
class Timings:
    start_ns: int
    first_byte_ns: int | None = None


@dataclass
class Connection:
    """One client connection and its upstream: what is in flight, for a graceful stop."""

    client_writer: asyncio.StreamWriter
    pending: collections.deque[Timings] = field(default_factory=collections.deque)
    rewriter: RequestRewriter | None = None
    upgraded: bool = False

    @property
    def busy(self) -> bool:
        return bool(self.pending) or self.upgraded or (self.rewriter is not None and self.rewriter.mid_request)


class Proxy:
    def __init__(
        self,
        upstream: Upstream,
        exporter: Exporter,
        limits: Limits | None = None,
        ssl_context: ssl.SSLContext | None = None,
    ) -> None:
        self.upstream = upstream
        self.exporter = exporter
        self.limits = limits or Limits()
        self.ssl_context = ssl_context or (ssl.create_default_context() if upstream.scheme == "https" else None)
        self.stats = ProxyStats()
        self.trace = model.Id.random(16)
        self.connections: dict[asyncio.Task[None], Connection] = {}
        self._serial = 0

    async def handle(self, client_reader: asyncio.StreamReader, client_writer: asyncio.StreamWriter) -> None:
        task = asyncio.current_task()
        assert task is not None
        connection = Connection(client_writer)
        self.connections[task] = connection
        self._serial += 1
        connection_id = f"{self.upstream.host}:{self.upstream.port}#{self._serial}"
        try:
            try:
                upstream_reader, upstream_writer = await asyncio.wait_for(
                    asyncio.open_connection(
                        self.upstream.host,
                        self.upstream.port,
                        ssl=self.ssl_context,
                        limit=STREAM_LIMIT,
                        server_hostname=self.upstream.host if self.ssl_context else None,
                    ),
                    CONNECT_TIMEOUT_S,
                )
            except (TimeoutError, OSError, ssl.SSLError) as error:
                await self._bad_gateway(client_reader, client_writer, error, connection_id)
                return
            await self._relay(connection, client_reader, upstream_reader, upstream_writer, connection_id)
        except asyncio.CancelledError:
            pass  # stopping: the exchanges in flight were reported by _relay
        finally:
            self.connections.pop(task, None)
            client_writer.close()

    async def _relay(
        self,
        connection: Connection,
        client_reader: asyncio.StreamReader,
        upstream_reader: asyncio.StreamReader,
        upstream_writer: asyncio.StreamWriter,
        connection_id: str,
    ) -> None:
        observer = protocol.Http1Connection(self.limits)
        connection.rewriter = RequestRewriter(
            self.upstream.host_header, lambda: connection.pending.append(Timings(time.time_ns()))
        )

        async def client_to_upstream() -> None:
            assert connection.rewriter is not None
            while data := await client_reader.read(READ_SIZE):
                out = connection.rewriter.feed(data)
                if not connection.upgraded:
                    self._observe(connection, observer.feed(True, out), connection_id)
                upstream_writer.write(out)
                await upstream_writer.drain()
            if upstream_writer.can_write_eof():
                upstream_writer.write_eof()
            else:
                await asyncio.Event().wait()  # TLS cannot half-close: wait for the upstream to finish

        async def upstream_to_client() -> None:
            while data := await upstream_reader.read(READ_SIZE):
                if connection.pending and connection.pending[0].first_byte_ns is None:
                    connection.pending[0].first_byte_ns = time.time_ns()
                # Observed before it is relayed: a client that hangs up early must not hide what was answered.
                if not connection.upgraded:
                    self._observe(connection, observer.feed(False, data), connection_id)
                    if connection.upgraded:
                        observer.take_upgraded()  # what follows is relayed, not observed: keep nothing
                connection.client_writer.write(data)
                await connection.client_writer.drain()

        for writer in (connection.client_writer, upstream_writer):
            writer.transport.set_write_buffer_limits(high=STREAM_LIMIT)
        tasks = [asyncio.ensure_future(client_to_upstream()), asyncio.ensure_future(upstream_to_client())]
        running = set(tasks)
        try:
            # The upstream finishing ends the connection; the client finishing only half-closes it.
            while tasks[1] in running:
                done, running = await asyncio.wait(running, return_when=asyncio.FIRST_COMPLETED)
                if any(t.exception() is not None for t in done if not t.cancelled()):
                    break
        finally:
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            upstream_writer.close()
            self._observe(connection, observer.close(), connection_id, ended=True)

    def _observe(
        self, connection: Connection, exchanges: list[protocol.Http1Exchange], connection_id: str, ended: bool = False
    ) -> None:
        for exchange in exchanges:
            timings = connection.pending.popleft() if connection.pending else Timings(time.time_ns())
            # Each attribute read of a native record is a fresh copy, bodies included: read each message once.
            request, response, upgraded = exchange.request, exchange.response, exchange.upgraded
            if upgraded:
                connection.upgraded = True
            if connection.rewriter is not None and asks_to_switch(request):
                # A refused upgrade keeps the connection HTTP/1: later requests still get the upstream's Host.
                tunnel = request.method == "CONNECT" and response is not None and 200 <= (response.status or 0) < 300
                connection.rewriter.upgrade_answered(upgraded or tunnel)
            try:
                self._emit(request, response, timings, connection_id, aborted=ended and not upgraded)
            except Exception as error:  # observing must never break the relay
                self.stats.unobserved += 1
                if self.stats.unobserved == 1:
                    print(f"velmor proxy: an exchange could not become a span: {error!r}", file=sys.stderr, flush=True)

    def _emit(
        self,
        request: protocol.RawHttpMessage,
        response: protocol.RawHttpMessage | None,
        timings: Timings,
        connection_id: str,
        aborted: bool,
    ) -> None:
        now = time.time_ns()
        # Each attribute read of a native record is a fresh copy: read the bodies once.
        request_body, response_body = request.body, response.body if response else b""
        # A body cut at the capture cap is flagged by its limitation; only a connection that ended early aborts.
        # SDKs hang up as soon as they have read a stream's last event, often before the chunked body's
        # terminator: such a stream is complete.
        aborted = response is None or (aborted and not stream_finished(response_body))
        first_byte = timings.first_byte_ns or now
        request_headers, response_headers = request.headers, response.headers if response else []
        facts = spans.HttpExchange(
            method=request.method or "",
            scheme=self.upstream.scheme,
            host=self.upstream.host,
            port=self.upstream.port,
            path=request.path or "",
            status=(response.status or 0) if response else 0,
            request_body=request_body,
            response_body=response_body,
            start_ns=timings.start_ns,
            end_ns=now,
            request_headers=request_headers,
            response_headers=response_headers,
            timing=model.Timing(
                ttfb_ms=max(0, first_byte - timings.start_ns) / 1e6, transfer_ms=max(0, now - first_byte) / 1e6
            ),
            limitations=request.limitations + (response.limitations if response else []),
            connection_id=connection_id,
            capture_source=model.CaptureSource.SSL,
            aborted=aborted,
        )
        self.stats.exchanges += 1
        self.stats.aborted += aborted
        semantics = None
        content_type = (spans.header(response_headers, "content-type") or "json").lower()
        if (
            response is not None
            and request.method == "POST"
            and ("json" in content_type or "event-stream" in content_type)
        ):
            semantics = protocol.parse_llm_semantics(
                self.upstream.host, facts.path, request_body, response_body, self.limits
            )
        if semantics is not None:
            self.stats.llm_exchanges += 1
            self.stats.input_tokens += semantics.input_tokens or 0
            self.stats.output_tokens += semantics.output_tokens or 0
            self.exporter.submit(spans.llm_span(self.trace, semantics, facts))
        else:
            self.exporter.submit(spans.http_span(self.trace, facts))

    async def _bad_gateway(
        self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter, error: BaseException, connection_id: str
    ) -> None:
        """Reads the first request, answers 502 and closes; the client is not left hanging."""
        self.stats.upstream_failures += 1
        start = time.time_ns()
        parser = protocol.Http1Parser(True, self.limits)
        requests: list[protocol.RawHttpMessage] = []
        try:
            async with asyncio.timeout(FIRST_REQUEST_TIMEOUT_S):
                while not requests and (data := await reader.read(READ_SIZE)):
                    requests = parser.feed(data)
        except (OSError, TimeoutError):
            pass
        reason = str(error) or type(error).__name__
        body = f"velmor proxy: upstream {self.upstream.url} is unreachable: {reason}\n".encode("utf-8", "replace")
        head = (
            b"HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\n"
            b"Connection: close\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n"
        )
        try:
            writer.write(head + (b"" if requests and requests[0].method == "HEAD" else body))
            await writer.drain()
        except OSError:
            pass
        if requests:
            request = requests[0]
            self.stats.exchanges += 1
            self.exporter.submit(
                spans.http_span(
                    self.trace,
                    spans.HttpExchange(
                        method=request.method or "",
                        scheme=self.upstream.scheme,
                        host=self.upstream.host,
                        port=self.upstream.port,
                        path=request.path or "",
                        status=502,
                        request_body=request.body,
                        response_body=b"",
                        start_ns=start,
                        end_ns=time.time_ns(),
                        request_headers=request.headers,
                        connection_id=connection_id,
                        error=f"upstream unreachable: {reason}",
                    ),
                )
            )

    def status_line(self, exported: ExportStats) -> str:
        s = self.stats
        return (
            f"{s.exchanges} exchanges ({s.llm_exchanges} LLM), tokens {s.input_tokens} in / "
            f"{s.output_tokens} out, spans {exported.exported} exported / {exported.dropped} dropped"
        )


async def serve(args: argparse.Namespace, upstream: Upstream, exporter: Exporter) -> Proxy:
    host, port = parse_listen(args.listen)
    proxy = Proxy(upstream, exporter)
    # Ctrl-C is a graceful stop from the moment "listening" is printed, not a KeyboardInterrupt.
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for number in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(number, stop.set)
    server = await asyncio.start_server(proxy.handle, host, port, reuse_address=True, limit=STREAM_LIMIT)
    bound = server.sockets[0].getsockname()
    where = f"{'[' + bound[0] + ']' if ':' in bound[0] else bound[0]}:{bound[1]}"
    target = args.endpoint or (f"directory {args.out}" if args.out else "nowhere (no --endpoint or --out)")
    print(
        f"velmor proxy: listening on http://{where} -> {upstream.url}; spans to {target}", file=sys.stderr, flush=True
    )
    if not is_loopback(host):
        print(
            f"velmor proxy: WARNING: listening on {host}, not loopback: other machines can use "
            "this proxy and the credentials sent through it",
            file=sys.stderr,
            flush=True,
        )
    terminal = sys.stderr.isatty()
    while not stop.is_set():
        try:
            await asyncio.wait_for(stop.wait(), 0.5)
        except TimeoutError:
            pass
        if terminal:
            print(
                f"\r\033[Kvelmor proxy: {proxy.status_line(exporter.snapshot())}", end="", file=sys.stderr, flush=True
            )
    if terminal:
        print(file=sys.stderr)
    server.close()
    # Idle keep-alive connections close at once; exchanges in flight get a grace period.
    deadline = time.monotonic() + args.grace
    while proxy.connections and time.monotonic() < deadline:
        for task, connection in list(proxy.connections.items()):
            if not connection.busy:
                task.cancel()
        await asyncio.sleep(0.05)
    for task in list(proxy.connections):
        task.cancel()
    await asyncio.gather(*proxy.connections, return_exceptions=True)
    return proxy


def run(args: argparse.Namespace) -> int:
    try:
        upstream = parse_upstream(args.upstream)
        parse_listen(args.listen)
        exporter = Exporter(service=args.service, endpoint=args.endpoint, out=args.out, mask=not args.no_mask)
    except (ValueError, OSError) as error:
        print(f"proxy: {error}", file=sys.stderr)
        return 2
    try:
        proxy = asyncio.run(serve(args, upstream, exporter))
    except OSError as error:
        print(f"proxy: cannot listen on {args.listen}: {error}", file=sys.stderr)
        exporter.close(0)
        return 1
    stats = exporter.close(5.0)
    s = proxy.stats
    print(
        f"velmor proxy: {s.exchanges} exchanges ({s.llm_exchanges} LLM, {s.aborted} aborted, "
        f"{s.upstream_failures} upstream failures), tokens {s.input_tokens} in / {s.output_tokens} out; "
        f"spans {stats.exported} exported, {stats.dropped} dropped, {stats.failed} failed"
        + (f", {s.unobserved} exchanges not observed" if s.unobserved else ""),
        file=sys.stderr,
        flush=True,
    )
    return 0


def add_parser(commands: argparse._SubParsersAction) -> None:
    parser = commands.add_parser("proxy", help="a reverse proxy that exports each LLM exchange as a span")
    parser.add_argument("--upstream", required=True, metavar="URL", help="e.g. https://api.openai.com")
    parser.add_argument(
        "--listen",
        default="127.0.0.1:8787",
        metavar="HOST:PORT",
        help="where to listen (default 127.0.0.1:8787; port 0 picks a free one)",
    )
    parser.add_argument(
        "--grace",
        type=float,
        default=5.0,
        metavar="SECONDS",
        help="on Ctrl-C, how long exchanges in flight may take to finish",
    )
    add_export_arguments(parser, "velmor-proxy")
    parser.set_defaults(handler=run)
