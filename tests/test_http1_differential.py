"""Http1Parser against independent implementations.

h11 writes requests and responses (length, chunked and close-delimited
framing, pipelined, split at arbitrary points) and the parser must give back
exactly what went in; httptools (llhttp) parses the same bytes and must agree
on every head and body. Mutated streams must never raise and must not depend
on how the bytes were split.
"""

from __future__ import annotations

from typing import Any

import h11
import httptools
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from velmor_sdk._velmor_native.protocol import Http1Parser, RawHttpMessage

TOKEN = "!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
FRAMING_NAMES = {"content-length", "transfer-encoding", "host", "connection"}
# Visible ASCII and obs-text; h11 writes header values as bytes.
VALUE_BYTES = [bytes([b]) for b in [*range(0x21, 0x7F), *range(0x80, 0x100)]]

names = st.text(TOKEN, min_size=1, max_size=12).filter(lambda n: n.lower() not in FRAMING_NAMES)
values = st.builds(
    lambda words, sep: sep.join(words),
    st.lists(st.lists(st.sampled_from(VALUE_BYTES), min_size=1, max_size=8).map(b"".join), max_size=3),
    st.sampled_from([b" ", b"\t", b" \t "]),
)
headers = st.lists(st.tuples(names.map(str.encode), values), max_size=8)
KNOWN_METHODS = st.sampled_from(["GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"])  # llhttp knows no others
methods = st.one_of(KNOWN_METHODS, st.text(TOKEN, min_size=1, max_size=8))
targets = st.one_of(st.just("*"), st.text("abcxyz0123456789-._~!$&'()*+,;=:@%/?", max_size=30).map(lambda t: "/" + t))
bodies = st.binary(max_size=300)


@st.composite
def body_pieces(draw: st.DrawFn, body: bytes) -> list[bytes]:
    """The body cut into the chunks a chunked writer emits (never empty ones)."""
    cuts = sorted(draw(st.sets(st.integers(1, max(1, len(body) - 1)), max_size=4))) if len(body) > 1 else []
    edges = [0, *cuts, len(body)]
    return [body[a:b] for a, b in zip(edges, edges[1:]) if b > a]


def expected(
    *, is_request: bool, start: tuple, head: list[tuple[bytes, bytes]], body: bytes, truncated: bool = False
) -> tuple:
    headers = [(n.decode(), v.decode("utf-8", "replace")) for n, v in head]
    return (is_request, *start, headers, body, truncated)


@st.composite
def request_messages(draw: st.DrawFn, *, any_method: bool = True) -> tuple[bytes, tuple]:
    method = draw(methods if any_method else KNOWN_METHODS)
    target, extra, body = draw(targets), draw(headers), draw(bodies)
    chunked = draw(st.booleans())
    head = [(b"Host", b"example.com"), *extra]
    head.append((b"Transfer-Encoding", b"chunked") if chunked else (b"Content-Length", str(len(body)).encode()))
    conn = h11.Connection(h11.CLIENT)
    wire = conn.send(h11.Request(method=method, target=target, headers=head))
    for piece in draw(body_pieces(body)) if chunked else [body]:
        wire += conn.send(h11.Data(data=piece))
    wire += conn.send(h11.EndOfMessage())
    return wire, expected(is_request=True, start=(method, target, 1, None), head=head, body=body)


def response_wire(status: int, head: list[tuple[bytes, bytes]], pieces: list[bytes], *, http10_peer: bool) -> bytes:
    conn = h11.Connection(h11.SERVER)
    conn.receive_data(b"GET / HTTP/1.0\r\n\r\n" if http10_peer else b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
    while type(conn.next_event()) is not h11.EndOfMessage:
        pass
    wire = conn.send(h11.Response(status_code=status, headers=head, reason=b"Reason Phrase"))
    for piece in pieces:
        wire += conn.send(h11.Data(data=piece))
    wire += conn.send(h11.EndOfMessage()) or b""
    return wire


@st.composite
def response_messages(draw: st.DrawFn, *, framing: str) -> tuple[bytes, tuple]:
    status = draw(st.sampled_from([200, 201, 202, 206, 400, 404, 418, 500, 503]))
    extra, body = draw(headers), draw(bodies)
    if framing == "chunked":
        head = [*extra, (b"Transfer-Encoding", b"chunked")]
        wire = response_wire(status, head, draw(body_pieces(body)), http10_peer=False)
    elif framing == "length":
        head = [*extra, (b"Content-Length", str(len(body)).encode())]
        wire = response_wire(status, head, [body], http10_peer=False)
    else:
        # Towards an HTTP/1.0 client h11 delimits an unframed body by closing.
        wire = response_wire(status, list(extra), [body], http10_peer=True)
        head = [(n, v) for n, v in h11_response_head(wire)]
    start = (None, None, 1, status)
    return wire, expected(is_request=False, start=start, head=head, body=body, truncated=framing == "close")


def h11_response_head(wire: bytes) -> list[tuple[bytes, bytes]]:
    conn = h11.Connection(h11.CLIENT)
    conn.send(h11.Request(method="GET", target="/", headers=[("Host", "a")]))
    conn.send(h11.EndOfMessage())
    conn.receive_data(wire)
    return list(conn.next_event().headers.raw_items())


def record(m: RawHttpMessage) -> tuple:
    return (m.is_request, m.method, m.path, m.version, m.status, m.headers, m.body, m.truncated)


def run_parser(pieces: list[bytes], is_request: bool) -> tuple[list[tuple], str | None]:
    parser = Http1Parser(is_request)
    out = [record(m) for piece in pieces for m in parser.feed(piece)]
    reason = parser.disabled_reason()
    flushed = parser.flush_truncated()
    if flushed is not None:
        out.append(record(flushed))
    return out, reason


def split(data: bytes, cuts: list[int]) -> list[bytes]:
    edges = [0, *sorted({c % (len(data) + 1) for c in cuts}), len(data)]
    return [data[a:b] for a, b in zip(edges, edges[1:])]


cut_points = st.lists(st.integers(0, 1 << 16), max_size=12)
SETTINGS = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@SETTINGS
@given(st.lists(request_messages(), min_size=1, max_size=4), cut_points)
def test_h11_requests_round_trip(messages: list[tuple[bytes, tuple]], cuts: list[int]) -> None:
    wire = b"".join(w for w, _ in messages)
    assert run_parser(split(wire, cuts), True) == ([e for _, e in messages], None)


@SETTINGS
@given(
    st.lists(st.one_of(response_messages(framing="length"), response_messages(framing="chunked")), max_size=3),
    st.one_of(st.none(), response_messages(framing="close")),
    cut_points,
)
def test_h11_responses_round_trip(
    messages: list[tuple[bytes, tuple]], last: tuple[bytes, tuple] | None, cuts: list[int]
) -> None:
    if last is not None:
        messages = [*messages, last]
    wire = b"".join(w for w, _ in messages)
    assert run_parser(split(wire, cuts), False) == ([e for _, e in messages], None)


class Collector:
    def __init__(self) -> None:
        self.messages: list[dict] = []
        self.parser: httptools.HttpRequestParser | httptools.HttpResponseParser | None = None

    def on_message_begin(self) -> None:
        self.current: dict[str, Any] = {"url": b"", "headers": [], "body": b""}

    def on_url(self, url: bytes) -> None:
        self.current["url"] += url

    def on_header(self, name: bytes, value: bytes) -> None:
        self.current["headers"].append((name.decode(), value.decode("utf-8", "replace")))

    def on_headers_complete(self) -> None:
        self.current["version"] = self.parser.get_http_version()
        if isinstance(self.parser, httptools.HttpResponseParser):
            self.current["status"] = self.parser.get_status_code()
        else:
            self.current["method"] = self.parser.get_method().decode()

    def on_body(self, body: bytes) -> None:
        self.current["body"] += body

    def on_message_complete(self) -> None:
        self.messages.append(self.current)


def httptools_parse(wire: bytes, is_request: bool) -> list[tuple]:
    collector = Collector()
    parser = (httptools.HttpRequestParser if is_request else httptools.HttpResponseParser)(collector)
    collector.parser = parser
    parser.feed_data(wire)
    out = []
    for m in collector.messages:
        start = (m["method"], m["url"].decode("utf-8", "replace"), None) if is_request else (None, None, m["status"])
        out.append((is_request, *start[:2], int(m["version"][-1]), start[2], m["headers"], m["body"], False))
    return out


@SETTINGS
@given(st.lists(request_messages(any_method=False), min_size=1, max_size=4))
def test_httptools_agrees_on_requests(messages: list[tuple[bytes, tuple]]) -> None:
    wire = b"".join(w for w, _ in messages)
    assert run_parser([wire], True)[0] == httptools_parse(wire, True)


@SETTINGS
@given(
    st.lists(
        st.one_of(response_messages(framing="length"), response_messages(framing="chunked")), min_size=1, max_size=3
    )
)
def test_httptools_agrees_on_responses(messages: list[tuple[bytes, tuple]]) -> None:
    wire = b"".join(w for w, _ in messages)
    assert run_parser([wire], False)[0] == httptools_parse(wire, False)


HEADS = [
    b"GET /a?b=c HTTP/1.1\r\nHost: x\r\nAccept: */*\r\nX-Empty:\r\n\r\n",
    b"\r\nPOST /p HTTP/1.0\nContent-Length: 3\n\nabc",
    b"OPTIONS * HTTP/1.1\r\nUser-Agent: a b  c\r\n\r\n",
]


@settings(max_examples=300, deadline=None)
@given(st.data())
def test_mutated_streams_never_raise_and_ignore_splits(data: st.DataObject) -> None:
    wire = bytearray(b"".join(data.draw(st.lists(st.sampled_from(HEADS), min_size=1, max_size=3))))
    for _ in range(data.draw(st.integers(1, 4))):
        at = data.draw(st.integers(0, len(wire)))
        op = data.draw(st.sampled_from(["insert", "replace", "delete"]))
        byte = data.draw(st.sampled_from([0, 9, 10, 13, 32, 58, 127, 255, *range(65, 70)]))
        if op == "insert":
            wire[at:at] = bytes([byte])
        elif at < len(wire):
            wire[at : at + 1] = b"" if op == "delete" else bytes([byte])
    wire = bytes(wire)  # type: ignore[assignment]  # frozen for the parsers
    is_request = data.draw(st.booleans())
    whole = run_parser([wire], is_request)
    pieces = run_parser(split(wire, data.draw(cut_points)), is_request)
    assert pieces[0] == whole[0]
    # A head still incomplete at the end may hold garbage that a single feed
    # sees at once while a split feed has not re-checked it yet.
    assert pieces[1] == whole[1] or (pieces[1] is None and whole[1] in ("not_http", "headers_exceeded"))
