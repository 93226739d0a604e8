"""Http1Parser: framing, caps, latch-off reasons, strict heads and chunk-boundary independence."""

from __future__ import annotations

import inspect

import pytest

from velmor_sdk._velmor_native import Limits
from velmor_sdk._velmor_native.protocol import Http1Parser, RawHttpMessage

GET = b"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n"


def summary(m: RawHttpMessage) -> tuple:
    return (
        m.is_request,
        m.method,
        m.path,
        m.version,
        m.status,
        m.headers,
        m.body,
        m.truncated,
        m.header_len,
        m.limitations,
    )


def parse(data: bytes, *, is_request: bool, limits: Limits | None = None) -> tuple[list[tuple], str | None]:
    return parse_pieces([data], is_request=is_request, limits=limits)


def parse_pieces(
    pieces: list[bytes], *, is_request: bool, limits: Limits | None = None
) -> tuple[list[tuple], str | None]:
    """Every message, the flushed one included, and the latch-off reason."""
    parser = Http1Parser(is_request, limits)
    messages = [summary(m) for piece in pieces for m in parser.feed(piece)]
    reason = parser.disabled_reason()
    flushed = parser.flush_truncated()
    if flushed is not None:
        messages.append(summary(flushed))
    return messages, reason


def one(data: bytes, *, is_request: bool, limits: Limits | None = None) -> RawHttpMessage:
    messages = Http1Parser(is_request, limits).feed(data)
    assert len(messages) == 1
    return messages[0]


# Streams covering every framing and body state; each is also fed split at
# every byte boundary and one byte at a time.
STREAMS = [
    pytest.param(True, GET, id="get"),
    pytest.param(
        True,
        b"\r\n\nPOST /submit?a=1 HTTP/1.0\nContent-Length: 5\n\nhelloGET /next HTTP/1.1\n\n",
        id="lf-lines-leading-empty-pipelined",
    ),
    pytest.param(
        True,
        b"PUT /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
        b"3;ext=1\r\nabc\r\n00A\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n" + GET,
        id="chunked-request",
    ),
    pytest.param(
        False,
        b'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{"a":1}'
        b"HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n"
        b"HTTP/1.1 100\r\n\r\n"
        b"HTTP/1.1 304 Not Modified\r\n\r\n",
        id="length-and-bodyless",
    ),
    pytest.param(
        False,
        b"HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, Chunked\r\nContent-Length: 99\r\n\r\n"
        b"5\r\nhello\r\n1\r\n!\r\n0\r\n\r\n",
        id="chunked-response",
    ),
    pytest.param(
        False, b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the connection closes", id="close-delimited"
    ),
]


@pytest.mark.parametrize(("is_request", "data"), STREAMS)
def test_any_split_gives_the_same_messages(is_request: bool, data: bytes) -> None:
    whole = parse(data, is_request=is_request)
    assert whole[0] and whole[1] is None
    for cut in range(1, len(data)):
        assert parse_pieces([data[:cut], data[cut:]], is_request=is_request) == whole, cut
    assert parse_pieces([data[i : i + 1] for i in range(len(data))], is_request=is_request) == whole


def test_get_request() -> None:
    m = one(GET, is_request=True)
    assert summary(m) == (True, "GET", "/", 1, None, [("Host", "example.com")], b"", False, len(GET), [])


def test_one_byte_feeds_complete_on_the_last_byte() -> None:
    parser = Http1Parser(True)
    for byte in GET[:-1]:
        assert parser.feed(bytes([byte])) == []
    [m] = parser.feed(GET[-1:])
    assert m.method == "GET"


def test_response_fields_and_pipelining() -> None:
    data = (
        b"HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\nX-A: 1\r\n\r\nnoHTTP/1.0 200\r\nContent-Length: 0\r\n\r\n"
        b"HTTP/1.1 201 \r\nContent-Length: 1\r\n\r\n"
    )
    parser = Http1Parser(False)
    first, second = parser.feed(data)
    assert (first.is_request, first.method, first.path, first.status, first.version, first.body) == (
        False,
        None,
        None,
        404,
        1,
        b"no",
    )
    assert first.headers == [("Content-Length", "2"), ("X-A", "1")]
    assert (second.status, second.version, second.body, second.header_len) == (200, 0, b"", 35)
    [third] = parser.feed(b"!")  # a reason phrase may be empty
    assert (third.status, third.body) == (201, b"!")


@pytest.mark.parametrize("status", [100, 103, 199, 204, 304])
def test_statuses_without_body(status: int) -> None:
    data = b"HTTP/1.1 %d X\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n" % status
    parser = Http1Parser(False)
    [m] = parser.feed(data + b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody")[:1]
    assert (m.status, m.body, m.truncated) == (status, b"", False)


def test_close_delimited_response_is_flushed_truncated_without_limitation() -> None:
    parser = Http1Parser(False)
    assert parser.feed(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nabc") == []
    assert parser.feed(b"def") == []
    m = parser.flush_truncated()
    assert (m.body, m.truncated, m.limitations) == (b"abcdef", True, [])
    assert parser.flush_truncated() is None
    [after] = parser.feed(b"HTTP/1.1 204 No Content\r\n\r\n")  # the stream goes on reading heads
    assert after.status == 204


def test_flush_mid_chunked_and_mid_length_response() -> None:
    parser = Http1Parser(False)
    parser.feed(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel")
    m = parser.flush_truncated()
    assert (m.body, m.truncated) == (b"hel", True)
    parser.feed(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345")
    assert parser.flush_truncated().body == b"12345"


def test_flush_drops_the_held_bytes() -> None:
    parser = Http1Parser(False)
    parser.feed(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1")  # "1" is held
    assert parser.flush_truncated().body == b"hello"
    [m] = parser.feed(b"HTTP/1.1 204 No Content\r\n\r\n")
    assert m.status == 204


def test_flush_between_messages_returns_none_and_keeps_a_partial_head() -> None:
    parser = Http1Parser(False)
    assert parser.flush_truncated() is None
    parser.feed(b"HTTP/1.1 200 OK\r\nContent-")
    assert parser.flush_truncated() is None
    [m] = parser.feed(b"Length: 1\r\n\r\nx")
    assert m.body == b"x"


def test_request_direction_never_flushes() -> None:
    parser = Http1Parser(True)
    parser.feed(b"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345")
    assert parser.flush_truncated() is None
    [m] = parser.feed(b"67890")
    assert m.body == b"1234567890"


@pytest.mark.parametrize(
    ("lengths", "body"),
    [
        ([b"five", b"5"], b"hello"),
        ([b" +5 "], b"hello"),
        ([b"", b"+", b"-", b"-5", b"5x", b"99999999999999999999", b"5"], b"hello"),
        ([b"0"], b""),
    ],
)
def test_content_length_first_valid_value_wins(lengths: list[bytes], body: bytes) -> None:
    head = b"POST / HTTP/1.1\r\n" + b"".join(b"Content-Length: %s\r\n" % v for v in lengths) + b"\r\n"
    parser = Http1Parser(True)
    [m] = parser.feed(head + body + GET)[:1]
    assert m.body == body


def test_request_without_framing_has_no_body_and_response_reads_to_close() -> None:
    parser = Http1Parser(True)
    first, second = parser.feed(b"POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n" + GET)
    assert (first.body, second.method) == (b"", "GET")
    response = Http1Parser(False)
    assert response.feed(b"HTTP/1.1 200 OK\r\nContent-Length: nope\r\n\r\nHTTP/1.1 200 OK\r\n\r\n") == []
    assert response.flush_truncated().body == b"HTTP/1.1 200 OK\r\n\r\n"


CAPS = Limits(max_body_bytes=4, max_opaque_body_bytes=2)


@pytest.mark.parametrize(
    ("content_type", "kept"),
    [
        (None, b"0123"),
        (b"text/plain; charset=utf-8", b"0123"),
        (b"  Application/JSON ", b"0123"),
        (b"application/vnd.api+json", b"0123"),
        (b"application/grpc+proto", b"0123"),
        (b"application/x-www-form-urlencoded", b"0123"),
        (b";charset=utf-8", b"0123"),
        (b"image/png", b"01"),
        (b"application/octet-stream", b"01"),
    ],
)
def test_media_type_caps(content_type: bytes | None, kept: bytes) -> None:
    head = b"HTTP/1.1 200 OK\r\n"
    if content_type is not None:
        head += b"Content-Type: " + content_type + b"\r\n"
    parser = Http1Parser(False, CAPS)
    [m] = parser.feed(head + b"Content-Length: 10\r\n\r\n0123456789" + b"HTTP/1.1 204 OK\r\n\r\n")[:1]
    assert (m.body, m.truncated, m.limitations) == (kept, True, ["body_cap_exceeded"])


def test_first_content_type_decides_the_cap() -> None:
    data = b"HTTP/1.1 200 OK\r\ncontent-type: image/png\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nabc"
    assert one(data, is_request=False, limits=CAPS).body == b"ab"


@pytest.mark.parametrize(
    "pieces",
    [
        [b"0123"],
        [b"01", b"23"],
    ],
    ids=["one-feed", "two-feeds"],
)
def test_body_exactly_at_the_cap_is_not_truncated(pieces: list[bytes]) -> None:
    parser = Http1Parser(True, CAPS)
    out = [m for p in [b"POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n", *pieces] for m in parser.feed(p)]
    assert [(m.body, m.truncated, m.limitations) for m in out] == [(b"0123", False, [])]


def test_cap_spans_chunks_and_is_flagged_once() -> None:
    data = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n3\r\nghi\r\n0\r\n\r\n"
    m = one(data, is_request=False, limits=CAPS)
    assert (m.body, m.truncated, m.limitations) == (b"abcd", True, ["body_cap_exceeded"])


@pytest.mark.parametrize(
    "pieces",
    [
        [b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + b"a" * 100],
        [b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", b"a" * 30, b"a" * 70],
        [
            b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
            + b"".join(b"a\r\n" + b"a" * 10 + b"\r\n" for _ in range(10))
            + b"0\r\n\r\n"
        ],
        [b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", b"a" * 100],  # flushed short of its length
    ],
)
def test_bodies_are_ordinary_bytes_of_their_exact_size(pieces: list[bytes]) -> None:
    parser = Http1Parser(False)
    messages = [m for p in pieces for m in parser.feed(p)] or [parser.flush_truncated()]
    body = messages[0].body
    assert type(body) is bytes and body == b"a" * 100 and len(body) == 100
    assert hash(body) == hash(b"a" * 100) and body + b"!" == b"a" * 100 + b"!"
    assert messages[0].body == body


def test_zero_body_cap_keeps_nothing() -> None:
    m = one(b"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", is_request=True, limits=Limits(max_body_bytes=0))
    assert (m.body, m.truncated, m.limitations) == (b"", True, ["body_cap_exceeded"])


def test_chunked_trailers_are_dropped_and_extensions_ignored() -> None:
    data = (
        b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        b"5 ; name=value\r\nhello\r\n+1\r\n!\r\n0\r\nExpires: never\r\nX: y\r\n\r\n"
    )
    m = one(data, is_request=False)
    assert (m.body, m.headers) == (b"hello!", [("Transfer-Encoding", "chunked")])


def test_chunk_data_end_bytes_are_skipped_unchecked() -> None:
    data = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY2\r\nde\r\n0\r\n\r\n"
    assert one(data, is_request=False).body == b"abcde"


CHUNKED_HEAD = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"


@pytest.mark.parametrize(
    ("size_line", "reason"),
    [
        (b"zz", "not_http"),
        (b"", "not_http"),
        (b"  ;ext", "not_http"),
        (b"+", "not_http"),
        (b"-", "not_http"),
        (b"-1", "not_http"),
        (b"0x10", "not_http"),
        (b"1 0", "not_http"),
        (b"10000000000000000", "not_http"),  # overflows 64 bits
        (b"5;\xff", "not_http"),  # not UTF-8
        (b"10000000001", "chunk_size_exceeded"),
        (b"FFFFFFFFFFFFFFFF", "chunk_size_exceeded"),
    ],
)
def test_bad_chunk_size_lines_latch_off(size_line: bytes, reason: str) -> None:
    assert parse(CHUNKED_HEAD + size_line + b"\r\n", is_request=False) == ([], reason)


def test_chunk_size_of_two_to_the_fortieth_is_accepted() -> None:
    parser = Http1Parser(False)
    assert parser.feed(CHUNKED_HEAD + b"10000000000\r\n" + b"x" * 100) == []
    assert parser.disabled_reason() is None
    assert parser.flush_truncated().body == b"x" * 100


def test_headers_bound() -> None:
    head = b"GET / HTTP/1.1\r\n" + b"".join(b"X-H%d: v\r\n" % i for i in range(96))
    assert len(one(head + b"\r\n", is_request=True).headers) == 96
    assert parse(head + b"X-One-More: v\r\n\r\n", is_request=True) == ([], "headers_exceeded")
    assert parse(b"GET / HTTP/1.1\r\nA: b\r\n\r\n", is_request=True, limits=Limits(max_headers=0)) == (
        [],
        "headers_exceeded",
    )
    assert parse(b"GET / HTTP/1.1\r\n\r\n", is_request=True, limits=Limits(max_headers=0))[1] is None


def test_a_head_that_never_ends_exceeds_the_stream_buffer() -> None:
    parser = Http1Parser(True)
    start = b"GET / HTTP/1.1\r\nX-Long: "
    parser.feed(start)
    for size in [1 << 20] * 15 + [(1 << 20) - len(start)]:
        assert parser.feed(b"a" * size) == []
        assert parser.disabled_reason() is None
    assert parser.feed(b"a") == []
    assert parser.disabled_reason() == "stream_buffer_exceeded"


def test_stream_buffer_bounds_held_bytes_only() -> None:
    small = Limits(max_stream_buffer_bytes=8)
    # A complete head larger than the bound in one feed, and a body far
    # larger than it across many feeds, hold nothing between feeds.
    parser = Http1Parser(True, small)
    assert parser.feed(b"POST /a-long-path HTTP/1.1\r\nContent-Length: 3000\r\n\r\n") == []
    for _ in range(29):
        assert parser.feed(b"x" * 100) == []
    [m] = parser.feed(b"y" * 100)
    assert len(m.body) == 3000 and parser.disabled_reason() is None
    # A partial head over the bound is not.
    assert parser.feed(b"GET /held HTTP") == []
    assert parser.disabled_reason() == "stream_buffer_exceeded"


def test_messages_before_a_latch_off_are_returned_and_later_input_ignored() -> None:
    parser = Http1Parser(True)
    [m] = parser.feed(GET + b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")
    assert m.method == "GET"
    assert parser.disabled_reason() == "not_http"
    assert parser.feed(GET) == []
    assert parser.flush_truncated() is None
    assert parser.disabled_reason() == "not_http"


def test_switching_protocols_then_frames_latch_off() -> None:
    parser = Http1Parser(False)
    [m] = parser.feed(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
    assert (m.status, m.body) == (101, b"")
    assert parser.feed(b"\x81\x05hello") == []
    assert parser.disabled_reason() == "not_http"


@pytest.mark.parametrize(
    "data",
    [
        b"GET / HTTP/1.1\r\nHost : a\r\n\r\n",  # whitespace before the colon
        b"GET / HTTP/1.1\r\nHost: a\r\n folded\r\n\r\n",  # obsolete line folding
        b"GET / HTTP/1.1\r\n\tHost: a\r\n\r\n",
        b"GET / HTTP/1.1\rHost: a\r\n\r\n",  # bare CR
        b"GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost: a\x00b\r\n\r\n",  # control byte in a value
        b"GET / HTTP/1.1\r\nHost: a\x7f\r\n\r\n",
        b"GET / HTTP/1.1\r\n: empty-name\r\n\r\n",
        b"GET / HTTP/1.1\r\nHo(st: a\r\n\r\n",  # non-token name
        b"GET / HTTP/1.1\r\nHost\r\n\r\n",
        b"GET / HTTP/2.0\r\n\r\n",
        b"GET / HTTP/1.2\r\n\r\n",
        b"GET / http/1.1\r\n\r\n",
        b"GET / HTTP/1.1 \r\n\r\n",
        b"GET  / HTTP/1.1\r\n\r\n",  # two spaces
        b"GET /\r\n\r\n",  # HTTP/0.9 style
        b"G(T / HTTP/1.1\r\n\r\n",
        b" GET / HTTP/1.1\r\n\r\n",
        b"GET /a b HTTP/1.1\r\n\r\n",
        b"GET /\x01 HTTP/1.1\r\n\r\n",
        b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
    ],
)
def test_malformed_request_heads(data: bytes) -> None:
    assert parse(data, is_request=True) == ([], "not_http")


@pytest.mark.parametrize(
    "data",
    [
        b"HTTP/1.1 20 OK\r\n\r\n",
        b"HTTP/1.1 2000 OK\r\n\r\n",
        b"HTTP/1.1 20x OK\r\n\r\n",
        b"HTTP/1.1 200OK\r\n\r\n",
        b"HTTP/1.1  200 OK\r\n\r\n",
        b"HTTP/1.1 200 O\x00K\r\n\r\n",
        b"HTTP/2 200\r\n\r\n",
        b"ICY 200 OK\r\n\r\n",
        b"GET / HTTP/1.1\r\n\r\n",
    ],
)
def test_malformed_response_heads(data: bytes) -> None:
    assert parse(data, is_request=False) == ([], "not_http")


def test_lenient_forms_that_are_accepted() -> None:
    data = (
        b"\r\n\n\r\nGET /caf\xc3\xa9?q=\xff HTTP/1.1\nEmpty:\nTabbed:\t a\tb \t\nLatin: \xe9t\xe9\r\n"
        b"X_Odd.Name~!: v\r\n\r\n"
    )
    m = one(data, is_request=True)
    assert m.path == "/caf\u00e9?q=\ufffd"
    assert m.headers == [("Empty", ""), ("Tabbed", "a\tb"), ("Latin", "\ufffdt\ufffd"), ("X_Odd.Name~!", "v")]
    assert m.header_len == len(data)


@pytest.mark.parametrize(
    "garbage",
    [
        b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03" + bytes(range(160)),  # a TLS ClientHello
        b"\x00" * 1000,
        b"SSH-2.0-OpenSSH_9.6\r\n",
    ],
)
def test_garbage_latches_off_at_once(garbage: bytes) -> None:
    parser = Http1Parser(True)
    assert parser.feed(garbage) == []
    assert parser.disabled_reason() == "not_http"


@pytest.mark.parametrize("byte", [b"\x00", b"\x01", b"\x1b", b"\x7f"])
def test_a_control_byte_in_a_growing_head_latches_off_at_once(byte: bytes) -> None:
    parser = Http1Parser(True)
    parser.feed(b"GET / HTTP/1.1\r\nHost: a\r\nX-Long: ")
    parser.feed(b"a" * 1000)
    assert parser.disabled_reason() is None
    parser.feed(byte)
    assert parser.disabled_reason() == "not_http"


def test_other_garbage_in_a_growing_head_is_caught_before_its_end() -> None:
    parser = Http1Parser(True)
    parser.feed(b"GET / HTTP/1.1\r\nHost: a\r\n")
    for _ in range(100):
        parser.feed(b"Bad Name: x\r\n")  # no empty line ever arrives
        if parser.disabled_reason():
            break
    assert parser.disabled_reason() == "not_http"


# --- Python surface ---


def test_argument_types() -> None:
    parser = Http1Parser(True)
    for bad in (bytearray(GET), memoryview(GET), GET.decode()):
        with pytest.raises(TypeError, match="^argument 'data': "):
            parser.feed(bad)
    with pytest.raises(TypeError, match="^argument 'is_request': "):
        Http1Parser(1)
    with pytest.raises(TypeError, match="^argument 'limits': "):
        Http1Parser(True, {"max_headers": 1})
    with pytest.raises(TypeError):
        Http1Parser()
    with pytest.raises(TypeError):
        parser.feed()

    class Chunk(bytes):
        pass

    assert [m.method for m in parser.feed(Chunk(GET))] == ["GET"]
    assert [m.method for m in Http1Parser(is_request=True, limits=None).feed(data=GET)] == ["GET"]


def test_limits_are_copied_at_construction() -> None:
    limits = Limits(max_body_bytes=1)
    parser = Http1Parser(True, limits)
    assert parser.feed(b"POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nab")[0].body == b"a"


# RawHttpMessage's attributes, in their order.
RECORD_FIELDS = (
    "is_request",
    "method",
    "path",
    "version",
    "status",
    "headers",
    "body",
    "truncated",
    "header_len",
    "limitations",
)


def test_record_class() -> None:
    with pytest.raises(TypeError, match="^No constructor defined for RawHttpMessage$"):
        RawHttpMessage()
    m = one(GET, is_request=True)
    for name in RECORD_FIELDS:
        with pytest.raises(AttributeError):
            setattr(m, name, None)
    first, second = m.headers, m.headers
    assert first == second and first is not second
    first.append(("x", "y"))
    assert m.headers == [("Host", "example.com")]
    posted = one(b"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", is_request=True)
    assert posted.body == posted.body == b"abc" and posted.body is not posted.body
    with pytest.raises(TypeError):

        class Sub(Http1Parser):  # noqa: F841
            pass

    with pytest.raises(AttributeError):
        m.anything = 1


def test_signatures_and_docs() -> None:
    assert str(inspect.signature(Http1Parser)) == "(is_request, limits=None)"
    assert Http1Parser.__doc__ == "Incremental HTTP/1.x parser for one direction of a connection."
    assert RawHttpMessage.__doc__ == "A single parsed HTTP message (for Python exposure)."
    assert Http1Parser.feed.__text_signature__ == "($self, data)"
    assert Http1Parser.flush_truncated.__text_signature__ == "($self)"
    assert Http1Parser.disabled_reason.__text_signature__ == "($self)"
    assert Http1Parser.disabled_reason.__doc__ == (
        "Why the parser latched off, if it did. `None` while the stream is\nstill parsing normally."
    )
    assert RawHttpMessage.limitations.__doc__ == (
        "Capture-limitation markers the parser attached to this message (e.g.\n`body_cap_exceeded`). Without this "
        "the host SDK cannot report that a\nbody was capped, and HTTP/1 would truncate silently while HTTP/2 "
        "does\nnot."
    )
    assert [name for name in vars(RawHttpMessage) if not name.startswith("__")] == list(RECORD_FIELDS)
