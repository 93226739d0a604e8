"""Parts of the proxy on their own: request framing against h11, the exporter against a flaky collector."""

from __future__ import annotations

import contextlib
import http.server
import random
import socket
import threading
import time

import h11
import pytest

from otlp_receiver import Receiver, spans_of
from velmor_sdk import model
from velmor_sdk._cli.exporter import Exporter, RetryPolicy
from velmor_sdk._cli.headers import header_attributes, is_credential, strip_credential_query
from velmor_sdk._cli.request_framing import RequestRewriter


def h11_requests():
    """Requests as h11 writes them: Content-Length, chunked with trailers, no body, pipelined."""
    client = h11.Connection(h11.CLIENT)
    wire = b""
    cases = [
        ("POST", "/v1/chat/completions", [("Host", "127.0.0.1:8787"), ("Content-Length", "11")], [b"hello world"]),
        ("POST", "/upload", [("host", "localhost"), ("Transfer-Encoding", "chunked")], [b"a" * 70000, b"\r\n0\r\n"]),
        ("GET", "/v1/models", [("Host", "x")], []),
    ]
    for method, target, headers, parts in cases:
        wire += client.send(h11.Request(method=method, target=target, headers=headers))
        for part in parts:
            wire += client.send(h11.Data(data=part))
        wire += client.send(
            h11.EndOfMessage(headers=[("x-trailer", "1")] if parts and method == "POST" and target == "/upload" else [])
        )
        client = h11.Connection(h11.CLIENT)  # a fresh state per request; the bytes form one pipelined stream
    return cases, wire


def parse_as_server(wire):
    server = h11.Connection(h11.SERVER)
    server.receive_data(wire)
    seen = []
    while True:
        event = server.next_event()
        if event is h11.NEED_DATA or event is h11.PAUSED and not wire:
            break
        if isinstance(event, h11.Request):
            seen.append([event.method, event.target, dict(event.headers), b""])
        elif isinstance(event, h11.Data):
            seen[-1][3] += event.data
        elif isinstance(event, h11.EndOfMessage):
            server.send(h11.Response(status_code=200, headers=[("Content-Length", "0")]))
            server.send(h11.EndOfMessage())
            server.start_next_cycle()
        if event is h11.PAUSED:
            break
    return seen


@pytest.mark.parametrize("seed", range(8))
def test_rewriter_sets_host_and_keeps_framing(seed):
    cases, wire = h11_requests()
    rng = random.Random(seed)
    starts = []
    rewriter = RequestRewriter("api.openai.com", lambda: starts.append(1))
    out, pos = b"", 0
    while pos < len(wire):
        step = rng.choice([1, 2, 7, 100, 4096, 100000])
        out += rewriter.feed(wire[pos : pos + step])
        pos += step
    seen = parse_as_server(out)
    assert [(m.encode(), t.encode()) for m, t, _, _ in cases] == [(m, t) for m, t, _, _ in seen]
    assert all(headers[b"host"] == b"api.openai.com" for _, _, headers, _ in seen)
    assert seen[0][3] == b"hello world" and seen[1][3] == b"a" * 70000 + b"\r\n0\r\n"
    assert len(starts) == 3 and not rewriter.passthrough and not rewriter.mid_request


@pytest.mark.parametrize(
    "wire",
    [
        b"GET /chat HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nGET / HTTP/1.1\r\nHost: y\r\n\r\n",
        b"\x16\x03\x01\x02\x00 not http at all\r\n\r\nGET / HTTP/1.1\r\nHost: y\r\n\r\n",
        b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nGET / HTTP/1.1\r\nHost: y\r\n\r\n",
    ],
)
def test_rewriter_lets_everything_after_an_upgrade_or_a_puzzle_through(wire):
    rewriter = RequestRewriter("upstream")
    out = rewriter.feed(wire)
    assert rewriter.passthrough
    assert out.endswith(b"GET / HTTP/1.1\r\nHost: y\r\n\r\n")


def test_rewriter_inserts_a_missing_host_and_drops_a_second_one():
    out = RequestRewriter("up:8080").feed(b"GET / HTTP/1.1\r\nA: 1\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n")
    assert out == b"GET / HTTP/1.1\r\nHost: up:8080\r\nA: 1\r\n\r\nGET / HTTP/1.1\r\nHost: up:8080\r\n\r\n"


@pytest.mark.parametrize(
    "name, dropped",
    [
        ("Authorization", True),
        ("proxy-authorization", True),
        ("X-Api-Key", True),
        ("api-key", True),
        ("x-goog-api-key", True),
        ("Cookie", True),
        ("Set-Cookie", True),
        ("x-amz-security-token", True),
        ("X-Amz-Date", False),
        ("x-amz-content-sha256", False),
        ("X-Client-Secret", True),
        ("anthropic-version", False),
        ("content-type", False),
        ("keep-alive", False),
    ],
)
def test_credential_headers_are_dropped(name, dropped):
    assert is_credential(name) is dropped
    assert (header_attributes("h.", [(name, "v")]) == []) is dropped


@contextlib.contextmanager
def serving(server):
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server
    finally:
        server.shutdown()
        server.server_close()


@pytest.mark.parametrize(
    "path, kept",
    [
        (
            "/v1beta/models/gemini:generateContent?key=AIzaSyDUMMY&alt=sse",
            "/v1beta/models/gemini:generateContent?alt=sse",
        ),
        ("/v1/chat?access_token=abc", "/v1/chat"),
        (
            "/bucket/o.json?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKID%2F20261213%2Fus-east-1%2Fs3"
            "&X-Amz-Date=20261213T000000Z&X-Amz-Expires=900&X-Amz-SignedHeaders=host&X-Amz-Signature=f00d",
            "/bucket/o.json?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Date=20261213T000000Z&X-Amz-Expires=900"
            "&X-Amz-SignedHeaders=host",
        ),
        ("/o?X-Goog-Credential=sa%40p&X-Goog-Signature=abc&X-Goog-Expires=60", "/o?X-Goog-Expires=60"),
        ("/v1/models", "/v1/models"),
    ],
)
def test_credential_query_parameters_are_dropped(path, kept):
    assert strip_credential_query(path) == kept


class Flaky(http.server.ThreadingHTTPServer):
    """A collector that answers from a script: "slow", a status code, or "ok"."""

    allow_reuse_address = True

    def __init__(self, script, port=0):
        self.script = list(script)
        self.answers = []
        super().__init__(("127.0.0.1", port), FlakyHandler)


class FlakyHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):  # noqa: N802
        self.rfile.read(int(self.headers["Content-Length"]))
        step = self.server.script.pop(0) if self.server.script else "ok"
        self.server.answers.append(step)
        if step == "slow":
            time.sleep(1.5)
            step = "ok"
        if step == "ok":
            self.send_response(200)
            self.end_headers()
            return
        self.send_response(step)
        self.send_header("Retry-After", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def some_spans(count):
    return [
        model.Span(
            context=model.SpanContext(model.Id(bytes([1]) * 16), model.Id(bytes([2, i]) + b"\0" * 6)),
            name=f"span {i}",
            start_time_ns=1,
            end_time_ns=2,
            extra=[("note", "mail jane.doe@example.com")],
        )
        for i in range(count)
    ]


def test_exporter_survives_a_collector_that_is_down_then_slow_then_429():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    exporter = Exporter(
        "svc",
        endpoint=f"http://127.0.0.1:{port}/v1/traces",
        flush_interval_s=0.05,
        retry=RetryPolicy(attempts=4, first_backoff_s=0.05, timeout_s=0.5),
    )
    for span in some_spans(3):
        exporter.submit(span)  # down: nothing listens on the port
    deadline = time.monotonic() + 10
    while exporter.snapshot().dropped < 3 and time.monotonic() < deadline:
        time.sleep(0.02)
    assert exporter.snapshot().dropped == 3  # retried, then dropped and counted

    with serving(Flaky(["slow", 429, 503], port)) as server:
        for span in some_spans(4):
            exporter.submit(span)
        stats = exporter.close(10)
    # The slow answer times out (no answer, retried), 429 and 503 are retried, then it is accepted.
    assert server.answers == ["slow", 429, 503, "ok"]
    assert (stats.submitted, stats.exported, stats.dropped, stats.failed) == (7, 4, 3, 0)


def test_exporter_counts_a_refusal_as_failed_and_a_full_queue_as_dropped():
    with serving(Flaky([400])) as server:
        exporter = Exporter(
            "svc",
            endpoint=f"http://127.0.0.1:{server.server_address[1]}/",
            queue_size=2,
            flush_interval_s=30,
            batch_size=100,
        )
        for span in some_spans(5):
            exporter.submit(span)
        stats = exporter.close(5)
    assert stats.submitted == 5 and stats.failed + stats.dropped + stats.exported == 5
    assert stats.dropped >= 3 and stats.failed >= 1


def test_exporter_masks_by_default():
    with serving(Receiver()) as receiver:
        exporter = Exporter("svc", endpoint=receiver.url, flush_interval_s=0.01)
        for span in some_spans(2):
            exporter.submit(span)
        assert exporter.close(5).exported == 2
    assert b"jane.doe@example.com" not in b"".join(r.SerializeToString() for r in receiver.requests)
    assert len(spans_of(receiver.requests)) == 2


def test_exporter_bounds_the_bytes_waiting(tmp_path):
    exporter = Exporter("svc", out=str(tmp_path), queue_bytes=3000, flush_interval_s=30)
    big = some_spans(3)
    for span in big:
        span.output_data = b"x" * 1500
        exporter.submit(span)
    stats = exporter.close(5)
    assert (stats.submitted, stats.exported, stats.dropped) == (3, 1, 2)
    assert len(list(tmp_path.iterdir())) == 1


@pytest.mark.parametrize("switched", [False, True])
def test_rewriter_resumes_after_a_refused_upgrade_only(switched):
    rewriter = RequestRewriter("upstream")
    rewriter.feed(b"GET /chat HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
    assert rewriter.passthrough and not rewriter.mid_request
    rewriter.upgrade_answered(switched)
    later = b"GET /next HTTP/1.1\r\nHost: x\r\n\r\n"
    assert rewriter.feed(later) == (later if switched else b"GET /next HTTP/1.1\r\nHost: upstream\r\n\r\n")
    assert rewriter.passthrough is switched
