"""Http2Parser on frames built by hand (hpack's encoder writes the header
blocks): the connection preface, each frame type and its malformed shapes,
caps, eviction, the bounds on held header blocks, and the Python surface."""

from __future__ import annotations

import inspect
import subprocess
import sys
from collections.abc import Sequence

import pytest
from hpack import Encoder
from hypothesis import given, settings
from hypothesis import strategies as st

from velmor_sdk._velmor_native import Limits
from velmor_sdk._velmor_native.protocol import Http2Parser, Http2Transaction

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = (
    0,
    1,
    2,
    3,
    4,
    5,
    6,
    7,
    8,
    9,
)
END_STREAM, END_HEADERS, PADDED, PRIO = 0x1, 0x4, 0x8, 0x20


def frame(kind: int, flags: int, stream_id: int, payload: bytes = b"") -> bytes:
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream_id.to_bytes(4, "big") + payload


class Conn:
    """A parser with one hpack encoder per direction, mirroring its decoders."""

    def __init__(self, limits: Limits | None = None, *, preface: bool = True) -> None:
        self.parser = Http2Parser(limits)
        self.enc = {True: Encoder(), False: Encoder()}
        self.ended: list[int] = []
        self.done: list[Http2Transaction] = []
        if preface:
            assert self.feed(True, PREFACE) == ([], [])

    def block(self, from_client: bool, headers: list[tuple[str, str]]) -> bytes:
        return self.enc[from_client].encode(headers)

    def feed(self, from_client: bool, data: bytes) -> tuple[list[int], list[Http2Transaction]]:
        ids, txns = self.parser.feed(from_client, data)
        self.ended += ids
        self.done += txns
        return ids, txns

    def request(self, sid: int, path: str = "/", *, end: bool = True, extra: Sequence[tuple[str, str]] = ()) -> None:
        headers = [(":method", "POST"), (":scheme", "https"), (":path", path), *extra]
        self.feed(True, frame(HEADERS, END_HEADERS | (END_STREAM if end else 0), sid, self.block(True, headers)))

    def respond(self, sid: int, status: str = "200", *, end: bool = True, extra: Sequence[tuple[str, str]] = ()):
        block = self.block(False, [(":status", status), *extra])
        return self.feed(False, frame(HEADERS, END_HEADERS | (END_STREAM if end else 0), sid, block))


def summary(txn: Http2Transaction) -> tuple:
    return (
        txn.stream_id,
        txn.method,
        txn.path,
        txn.status,
        txn.request_body,
        txn.response_body,
        txn.truncated,
        txn.content_type,
        txn.grpc_status,
        txn.grpc_message,
    )


def assert_broken(conn: Conn) -> None:
    conn.request(101)
    assert conn.respond(101) == ([], [])
    assert conn.parser.feed(True, PREFACE + frame(HEADERS, 0x5, 1, b"\x82")) == ([], [])


# --- preface and the basic exchange ---


def test_request_then_response() -> None:
    c = Conn(preface=False)
    block = c.block(True, [(":method", "GET"), (":scheme", "https"), (":path", "/v1/models")])
    assert c.feed(True, PREFACE + frame(HEADERS, END_HEADERS | END_STREAM, 1, block)) == ([1], [])
    ids, txns = c.respond(1)
    assert ids == []
    assert [summary(t) for t in txns] == [(1, "GET", "/v1/models", 200, b"", b"", False, None, None, None)]


def test_preface_split_across_three_feeds() -> None:
    c = Conn(preface=False)
    block = c.block(True, [(":method", "GET"), (":path", "/")])
    assert c.feed(True, PREFACE[:5]) == ([], [])
    assert c.feed(True, PREFACE[5:20]) == ([], [])
    assert c.feed(True, PREFACE[20:] + frame(HEADERS, 0x5, 3, block)) == ([3], [])


def test_without_preface_frames_start_at_the_first_byte() -> None:
    c = Conn(preface=False)
    block = c.block(True, [(":method", "GET"), (":path", "/x")])
    wire = frame(SETTINGS, 0, 0, b"\x00\x04\x00\x01\x00\x00") + frame(HEADERS, 0x5, 1, block)
    # A first chunk that matches the preface so far must not be taken for it.
    assert c.feed(True, wire[:1]) == ([], [])
    assert c.feed(True, wire[1:]) == ([1], [])
    assert summary(c.respond(1)[1][0])[:3] == (1, "GET", "/x")


def test_response_ending_first_completes_at_once() -> None:
    c = Conn()
    c.request(1, "/slow", end=False)
    ids, txns = c.respond(1, "503")
    assert (ids, [t.status for t in txns]) == ([], [503])
    # A late END_STREAM from the client starts over on a fresh state.
    assert c.feed(True, frame(DATA, END_STREAM, 1, b"late")) == ([1], [])


def test_results_in_frame_order_within_one_feed() -> None:
    c = Conn()
    for sid in (1, 3, 5):
        c.request(sid, f"/{sid}", end=False)
    wire = b"".join(frame(DATA, END_STREAM, sid, b"x") for sid in (5, 1, 3))
    assert c.feed(True, wire) == ([5, 1, 3], [])
    wire = b"".join(frame(HEADERS, 0x5, sid, c.block(False, [(":status", "200")])) for sid in (3, 5, 1))
    assert [t.stream_id for t in c.feed(False, wire)[1]] == [3, 5, 1]


# --- header values ---


@pytest.mark.parametrize(
    ("status", "expected"),
    [
        ("200", 200),
        (" 204\t", 204),
        ("+301", 301),
        ("\u00a0404\u3000", 404),
        ("65535", 65535),
        ("65536", 0),
        ("-1", 0),
        ("2OO", 0),
        ("", 0),
        ("+", 0),
    ],
)
def test_status_parsing(status: str, expected: int) -> None:
    c = Conn()
    c.request(1)
    assert c.respond(1, status)[1][0].status == expected


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        ("0", 0),
        ("-7", -7),
        ("+14", 14),
        (" 2 ", 2),
        ("2147483647", 2147483647),
        ("-2147483648", -2147483648),
        ("2147483648", None),
        ("OK", None),
        ("", None),
        ("-", None),
    ],
)
def test_grpc_trailers(value: str, expected: int | None) -> None:
    c = Conn()
    c.request(1, "/pkg.S/M", end=False, extra=[("content-type", "application/grpc")])
    c.feed(True, frame(DATA, END_STREAM, 1, b"\x00\x00\x00\x00\x00"))
    c.respond(1, end=False, extra=[("content-type", "application/grpc+proto")])
    c.feed(False, frame(DATA, 0, 1, b"\x00\x00\x00\x00\x01z"))
    trailers = c.block(False, [("grpc-status", value), ("grpc-message", "done%20now")])
    _, txns = c.feed(False, frame(HEADERS, 0x5, 1, trailers))
    t = txns[0]
    assert (t.grpc_status, t.grpc_message) == (expected, "done%20now")
    assert (t.content_type, t.request_body, t.response_body) == (
        "application/grpc+proto",
        b"\x00\x00\x00\x00\x00",
        b"\x00\x00\x00\x00\x01z",
    )


def test_later_blocks_overwrite_only_what_they_carry() -> None:
    c = Conn()
    c.request(1, "/a", end=False, extra=[("content-type", "text/plain")])
    c.feed(True, frame(HEADERS, 0x5, 1, c.block(True, [("x-trailer", "1")])))
    t = c.respond(1, extra=[("grpc-message", "m1"), ("grpc-message", "m2"), (":status", "201")])[1][0]
    # Last occurrence wins; the client's fields survive its trailers.
    assert summary(t) == (1, "POST", "/a", 201, b"", b"", False, "text/plain", None, "m2")


def test_invalid_utf8_values_are_replaced() -> None:
    c = Conn()
    block = Encoder().encode([(b":method", b"G\xffT"), (b":path", b"/\xe2\x82x\xf0\x9f\x98\x80")])
    c.feed(True, frame(HEADERS, 0x5, 1, block))
    t = c.respond(1)[1][0]
    assert (t.method, t.path) == ("G\ufffdT", "/\ufffdx\U0001f600")
    assert t.method == b"G\xffT".decode("utf-8", "replace")


@settings(max_examples=300, deadline=None)
@given(st.binary(max_size=24))
def test_any_value_bytes_decode_as_python_replaces(raw: bytes) -> None:
    c = Conn()
    c.feed(True, frame(HEADERS, 0x5, 1, Encoder().encode([(b":path", raw), (b"grpc-message", raw[::-1])])))
    t = c.respond(1)[1][0]
    assert (t.path, t.grpc_message) == (raw.decode("utf-8", "replace"), raw[::-1].decode("utf-8", "replace"))


# --- DATA, caps and padding ---


@pytest.mark.parametrize(
    ("content_type", "kept", "truncated"),
    [
        (None, 10, False),
        ("application/json; charset=utf-8", 10, False),
        ("Application/Octet-Stream", 4, True),
        ("image/png", 4, True),
        ("application/grpc", 10, False),
        ("application/vnd.api+json", 10, False),
    ],
)
def test_response_body_cap_by_media_type(content_type: str | None, kept: int, truncated: bool) -> None:
    c = Conn(Limits(max_body_bytes=10, max_opaque_body_bytes=4))
    c.request(1)
    c.respond(1, end=False, extra=[("content-type", content_type)] if content_type else [])
    c.feed(False, frame(DATA, 0, 1, b"0123456") + frame(DATA, END_STREAM, 1, b"789"))
    t = c.done[0]
    assert (t.response_body, t.truncated) == (b"0123456789"[:kept], truncated)


def test_request_cap_uses_the_clients_content_type() -> None:
    c = Conn(Limits(max_body_bytes=8, max_opaque_body_bytes=2))
    c.request(1, end=False, extra=[("content-type", "application/zip")])
    c.feed(True, frame(DATA, END_STREAM, 1, b"PK\x03\x04"))
    c.respond(1, extra=[("content-type", "text/plain")])
    t = c.done[0]
    assert (t.request_body, t.truncated, t.content_type) == (b"PK", True, "text/plain")


def test_zero_caps_keep_nothing() -> None:
    c = Conn(Limits(max_body_bytes=0))
    c.request(1)
    c.respond(1, end=False)
    c.feed(False, frame(DATA, END_STREAM, 1, b"x"))
    assert (c.done[0].response_body, c.done[0].truncated) == (b"", True)


@pytest.mark.parametrize(
    ("payload", "body"),
    [
        (b"\x03abc\x00\x00\x00", b"abc"),  # three bytes of padding
        (b"\x00abc", b"abc"),  # zero padding
        (b"\x04abc", None),  # pad length past the payload: the frame is dropped
        (b"", None),  # no pad length at all: dropped
    ],
)
def test_padded_data(payload: bytes, body: bytes | None) -> None:
    c = Conn()
    c.request(1, end=False)
    c.feed(True, frame(DATA, PADDED | END_STREAM, 1, payload))
    c.feed(True, frame(DATA, END_STREAM, 1, b"!"))
    c.respond(1)
    # A dropped frame ends nothing; the connection carries on.
    assert c.ended == [1]
    assert c.done[0].request_body == (body + b"!" if body is not None else b"!")


@pytest.mark.parametrize(
    ("flags", "prefix", "suffix"),
    [
        (PADDED, b"\x02", b"\x00\x00"),
        (PRIO, b"\x80\x00\x00\x03\xff", b""),
        (PADDED | PRIO, b"\x01\x00\x00\x00\x00\x10", b"\x00"),
    ],
)
def test_headers_padding_and_priority(flags: int, prefix: bytes, suffix: bytes) -> None:
    c = Conn()
    block = c.block(True, [(":method", "GET"), (":path", "/p")])
    c.feed(True, frame(HEADERS, flags | 0x5, 1, prefix + block + suffix))
    assert summary(c.respond(1)[1][0])[:3] == (1, "GET", "/p")


# --- header blocks in pieces ---


def test_headers_and_two_continuations() -> None:
    c = Conn()
    block = c.block(True, [(":method", "PUT"), (":path", "/long"), ("x-pad", "p" * 50)])
    a, b, rest = block[:5], block[5:20], block[20:]
    assert c.feed(True, frame(HEADERS, END_STREAM, 1, a) + frame(CONTINUATION, 0, 1, b)) == ([], [])
    # Other frames may come between the pieces.
    assert c.feed(True, frame(PING, 0, 0, b"\x00" * 8)) == ([], [])
    assert c.feed(True, frame(CONTINUATION, END_HEADERS, 1, rest)) == ([1], [])
    assert summary(c.respond(1)[1][0])[:3] == (1, "PUT", "/long")


def test_continuation_without_pending_block_is_ignored() -> None:
    c = Conn()
    assert c.feed(True, frame(CONTINUATION, END_HEADERS, 7, b"\xff\xff\xff")) == ([], [])
    c.request(1)
    assert len(c.respond(1)[1]) == 1


def test_continuation_completes_with_the_opening_direction() -> None:
    c = Conn()
    c.request(1, end=False)
    block = c.block(False, [(":status", "200"), ("content-type", "text/html")])
    c.feed(False, frame(HEADERS, END_STREAM, 1, block[:3]))
    # The last piece arrives on the client's side: the block stays the server's.
    ids, txns = c.feed(True, frame(CONTINUATION, END_HEADERS, 1, block[3:]))
    assert ids == [] and [(t.status, t.content_type) for t in txns] == [(200, "text/html")]


def test_rst_stream_discards_the_stream() -> None:
    c = Conn()
    c.request(1, end=False)
    c.feed(True, frame(DATA, 0, 1, b"partial"))
    c.feed(False, frame(HEADERS, 0, 1, b""))  # a pending block too
    c.feed(True, frame(RST_STREAM, 0, 1, b"\x00\x00\x00\x08"))
    assert c.feed(False, frame(CONTINUATION, END_HEADERS, 1, b"\x88")) == ([], [])
    ids, txns = c.respond(1)
    assert [summary(t) for t in txns] == [(1, "", "", 200, b"", b"", False, None, None, None)]


def test_push_promise_keeps_the_server_table_in_step() -> None:
    c = Conn()
    c.request(1)
    promised = c.block(False, [(":method", "GET"), (":path", "/pushed.css"), ("x-shared", "v" * 30)])
    c.feed(
        False, frame(PUSH_PROMISE, END_HEADERS | PADDED, 1, b"\x02" + (2).to_bytes(4, "big") + promised + b"\x00\x00")
    )
    # This block refers to the entries the promise added to the server's table.
    ids, txns = c.respond(1, extra=[("x-shared", "v" * 30)])
    assert [t.stream_id for t in txns] == [1]
    c.feed(False, frame(HEADERS, 0x5, 2, c.block(False, [(":status", "200"), ("x-shared", "v" * 30)])))
    # No stream comes of the promise itself: only its response is seen.
    assert [summary(t)[:4] for t in c.done] == [(1, "POST", "/", 200), (2, "", "", 200)]


# --- protocol errors latch the connection off ---


@pytest.mark.parametrize(
    "bad",
    [
        frame(HEADERS, PRIO | 0x5, 1, b"\x00\x00\x00"),  # priority fields cut short
        frame(HEADERS, PADDED | 0x5, 1, b""),  # no pad length
        frame(HEADERS, PADDED | 0x5, 1, b"\x05\x82"),  # pad past the payload
        frame(HEADERS, 0x5, 1, b"\xff\xff\xff\xff"),  # index past both tables
        frame(HEADERS, 0x5, 1, b"\x82\x3f\xe1\x1f"),  # table size update after a field
        frame(HEADERS, 0x4, 1, b"\x40\x85ab"),  # literal cut short
        frame(PUSH_PROMISE, 0, 1, b"\x00\x00\x00\x02\x82"),  # no END_HEADERS
        frame(PUSH_PROMISE, 0x4, 1, b"\x00\x00\x02"),  # promised id cut short
        frame(PUSH_PROMISE, 0x4 | PADDED, 1, b"\x02\x00\x00\x00\x02\x82"),  # pad past the payload
        frame(PUSH_PROMISE, 0x4, 1, b"\x00\x00\x00\x02\xbf"),  # block refers to nothing
        frame(HEADERS, 0x1, 1, b"\x82") + frame(CONTINUATION, 0x4, 1, b"\xbf"),  # bad once gathered
    ],
)
def test_protocol_errors_break_the_connection(bad: bytes) -> None:
    c = Conn()
    c.request(1)
    c.request(3, end=False)
    before = frame(HEADERS, 0x5, 1, c.block(False, [(":status", "200")]))
    after = frame(HEADERS, 0x5, 3, c.block(False, [(":status", "200")]))
    if bad[3] != PUSH_PROMISE:  # header blocks from the client, promises from the server
        _, txns = c.feed(False, before)
        ids, _ = c.feed(True, bad + frame(DATA, END_STREAM, 3, b""))
        assert ids == []
    else:
        # Results completed earlier in the same feed still come back.
        _, txns = c.feed(False, before + bad + after)
    assert [t.stream_id for t in txns] == [1]
    assert_broken(c)


def test_unknown_and_ignored_frame_types() -> None:
    c = Conn()
    noise = b"".join(
        frame(kind, 0xFF, 1, b"\x00" * 8) for kind in (PRIORITY, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, 0x0A, 0xFE)
    )
    c.feed(True, noise)
    c.feed(False, noise)
    c.request(1)
    assert len(c.respond(1)[1]) == 1


def test_reserved_bit_of_the_stream_id_is_cleared() -> None:
    c = Conn()
    c.feed(True, frame(HEADERS, 0x5, 0x80000005, c.block(True, [(":method", "GET"), (":path", "/r")])))
    assert c.ended == [5]
    assert c.respond(5)[1][0].path == "/r"


# --- bounds ---


@pytest.mark.parametrize(
    ("max_streams", "opened", "kept"),
    [
        # max_streams + 1 stay tracked: a stream goes only when a new one
        # arrives while more than max_streams are tracked, the oldest first.
        (1, (1, 3, 5), (3, 5)),
        (1, (1, 3), (1, 3)),
        (0, (1,), (1,)),
        (0, (1, 3, 5), (5,)),
        (2, (1, 3, 5, 7, 9), (5, 7, 9)),
    ],
)
def test_max_streams_bound(max_streams: int, opened: tuple[int, ...], kept: tuple[int, ...]) -> None:
    c = Conn(Limits(max_streams=max_streams))
    for sid in opened:
        c.request(sid, f"/{sid}", end=False)
    # Answering the tracked streams evicts nothing; the dropped ones come
    # back only as fresh, request-less streams.
    for sid in reversed(opened):
        c.respond(sid)
    assert [(t.stream_id, t.path) for t in c.done] == [
        (sid, f"/{sid}" if sid in kept else "") for sid in reversed(opened)
    ]


def test_streams_named_only_by_data_are_bounded_too() -> None:
    c = Conn(Limits(max_streams=2))
    sids = list(range(1, 200, 2))
    c.feed(True, b"".join(frame(DATA, 0, sid, b"body") for sid in sids))
    c.feed(False, b"".join(frame(DATA, END_STREAM, sid, b"") for sid in reversed(sids)))
    kept = [t.stream_id for t in c.done if t.request_body == b"body"]
    assert kept == sids[-3:][::-1]
    assert len(c.done) == len(sids)


def test_header_block_gathered_past_the_bound_breaks() -> None:
    c = Conn(Limits(max_stream_buffer_bytes=300))
    c.feed(True, frame(HEADERS, 0, 1, b"\x82" * 200))
    c.feed(True, frame(CONTINUATION, 0, 1, b"\x82" * 100))  # exactly 300 held: still fine
    c.request(3)
    assert c.respond(3)[1]
    c.feed(True, frame(CONTINUATION, 0, 1, b"\x82"))
    assert_broken(c)


def test_pending_bytes_are_shared_across_streams_of_a_direction() -> None:
    c = Conn(Limits(max_stream_buffer_bytes=300))
    c.feed(True, frame(HEADERS, 0, 1, b"\x82" * 250))
    c.feed(False, frame(HEADERS, 0, 1, b"\x88" * 100))  # replaces stream 1's block: the client holds none
    c.feed(True, frame(HEADERS, 0, 3, b"\x82" * 200))
    c.feed(False, frame(HEADERS, 0, 5, b"\x88" * 200))  # the server's 300 are its own
    c.feed(True, frame(HEADERS, 0, 7, b"\x82" * 100))  # the client's 300
    c.request(9)
    assert c.respond(9)[1]
    c.feed(True, frame(HEADERS, 0, 11, b"\x82"))
    assert_broken(c)


def test_open_header_blocks_are_bounded_by_max_streams() -> None:
    c = Conn(Limits(max_streams=3))
    c.feed(True, b"".join(frame(HEADERS, 0, sid, b"") for sid in (1, 3, 5, 7)))
    c.request(9)
    assert c.respond(9)[1]
    c.feed(True, frame(HEADERS, 0, 11, b""))
    assert_broken(c)


def test_decoded_size_of_a_block_is_bounded() -> None:
    # One 40-byte entry referred to 100 times decodes to far more than 1 KiB.
    c = Conn(Limits(max_stream_buffer_bytes=1024))
    block = c.block(True, [(":method", "GET"), ("x-big", "b" * 35)])
    c.feed(True, frame(HEADERS, 0x5, 1, block))
    c.respond(1)
    assert c.feed(True, frame(HEADERS, 0x5, 3, b"\xbe" * 10)) == ([3], [])  # 10 references: 770 bytes
    c.feed(True, frame(HEADERS, 0x5, 5, b"\xbe" * 100))
    assert_broken(c)


MEMORY_PROBE = r"""
import resource, sys
from velmor_sdk._velmor_native import Limits
from velmor_sdk._velmor_native.protocol import Http2Parser

def frame(kind, flags, sid, payload):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + sid.to_bytes(4, "big") + payload

def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

from_client = sys.argv[1] == "client"
# A table size update to 2**32 - 1 (prefix 31, then 2**32 - 32 in 7-bit groups),
# then literal fields with incremental indexing (":authority", empty value):
# two bytes of traffic each, 42 bytes of table as RFC 7541 counts it.
size_update = b"\x3f\xe0\xff\xff\xff\x0f"
first = frame(1, 0x4, 1, size_update + b"\x41\x00" * 8000)
rest = frame(1, 0x4, 1, b"\x41\x00" * 8192)
parser = Http2Parser(Limits(max_stream_buffer_bytes=1 << 20))
parser.feed(True, b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")
before = peak_kib()
parser.feed(from_client, first)
for _ in range(128):  # 2 MiB in all
    parser.feed(from_client, rest)
grown = peak_kib() - before
latched = parser.feed(True, frame(1, 0x5, 3, b"\x82\x84")) == ([], [])
print(grown, latched)
"""


@pytest.mark.parametrize("side", ["client", "server"])
def test_hpack_table_memory_is_bounded(side: str) -> None:
    """The table may be announced at any size, but what it holds counts
    against the direction's max_stream_buffer_bytes; past it the connection
    latches off instead of growing by some 60 bytes per byte fed."""
    run = subprocess.run([sys.executable, "-c", MEMORY_PROBE, side], capture_output=True, text=True, check=True)
    grown_kib, latched = run.stdout.split()
    assert int(grown_kib) < 16 * 1024
    assert latched == "True"


def test_hpack_table_within_the_budget_keeps_working() -> None:
    c = Conn(Limits(max_stream_buffer_bytes=64 * 1024))
    enc = c.enc[True]
    enc.header_table_size = 1 << 20
    for i in range(20):  # some 10 KiB of table, all of it indexed the second time
        c.request(2 * i + 1, f"/{i}", extra=[(f"x-{i}", "v" * 500)])
        c.request(2 * i + 41, f"/again/{i}", extra=[(f"x-{i}", "v" * 500)])
    for sid in range(1, 81, 2):
        c.respond(sid)
    assert len(c.done) == 40 and c.done[-1].path == "/again/19"


def test_dynamic_table_size_update_of_any_size() -> None:
    c = Conn()
    enc = c.enc[True]
    enc.header_table_size = 1 << 20  # the encoder announces 1 MiB at the next block
    c.request(1, extra=[("x-" + str(i), "v" * 1000) for i in range(50)])
    c.request(3, extra=[("x-" + str(i), "v" * 1000) for i in range(50)])  # all indexed now
    assert [t.path for t in (c.respond(1)[1] + c.respond(3)[1])] == ["/", "/"]


# --- bad input never raises ---


@settings(max_examples=300, deadline=None)
@given(st.lists(st.tuples(st.booleans(), st.binary(max_size=64)), max_size=12))
def test_arbitrary_bytes_never_raise(chunks: list[tuple[bool, bytes]]) -> None:
    parser = Http2Parser(Limits(max_streams=2, max_stream_buffer_bytes=256))
    parser.feed(True, PREFACE)
    for from_client, data in chunks:
        ids, txns = parser.feed(from_client, data)
        assert all(isinstance(i, int) for i in ids)
        assert all(isinstance(t, Http2Transaction) for t in txns)


@settings(max_examples=200, deadline=None)
@given(
    st.lists(
        st.tuples(
            st.booleans(),
            st.sampled_from([DATA, HEADERS, RST_STREAM, PUSH_PROMISE, CONTINUATION]),
            st.integers(0, 255),
            st.integers(0, 7),
            st.binary(max_size=24),
        ),
        max_size=16,
    )
)
def test_arbitrary_frames_never_raise(frames: list[tuple[bool, int, int, int, bytes]]) -> None:
    parser = Http2Parser(Limits(max_streams=2))
    parser.feed(True, PREFACE)
    for from_client, kind, flags, sid, payload in frames:
        parser.feed(from_client, frame(kind, flags, sid, payload))


# --- the Python surface ---


def test_signatures_and_docs() -> None:
    assert str(inspect.signature(Http2Parser)) == "(limits=None)"
    assert Http2Parser.feed.__text_signature__ == "($self, from_client, data)"
    assert Http2Parser.__doc__.endswith("Incremental parser for a single h2 connection.")
    assert Http2Transaction.__doc__ == "A completed HTTP/2 transaction (for Python exposure)."


def test_argument_errors() -> None:
    parser = Http2Parser()
    with pytest.raises(TypeError, match="argument 'from_client'"):
        parser.feed(1, b"")
    with pytest.raises(TypeError, match="argument 'data'"):
        parser.feed(True, bytearray(b"x"))
    with pytest.raises(TypeError, match="argument 'limits'"):
        Http2Parser({})
    with pytest.raises(TypeError, match="No constructor defined for Http2Transaction"):
        Http2Transaction()
    assert parser.feed(data=b"", from_client=False) == ([], [])


def test_transaction_attributes() -> None:
    c = Conn()
    c.request(1, "/r")
    t = c.respond(1)[1][0]
    names = [
        "stream_id",
        "method",
        "path",
        "status",
        "request_body",
        "response_body",
        "truncated",
        "content_type",
        "grpc_status",
        "grpc_message",
    ]
    assert [n for n in dir(t) if not n.startswith("_")] == sorted(names)
    with pytest.raises(AttributeError):
        t.status = 1  # type: ignore[misc]
    with pytest.raises(TypeError):

        class Sub(Http2Parser):  # type: ignore[misc]
            pass
