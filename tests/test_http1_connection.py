"""Http1Connection and Http1Parser.expect_response_to: pairing, HEAD and CONNECT framing,
interim responses, switches of protocols, close, latch-offs and bounds."""

from __future__ import annotations

import inspect
import random

import pytest

from velmor_sdk._velmor_native import Limits
from velmor_sdk._velmor_native.protocol import Http1Connection, Http1Exchange, Http1Parser, RawHttpMessage


def msg(m: RawHttpMessage | None) -> tuple | None:
    if m is None:
        return None
    return (m.method, m.path, m.status, m.headers, m.body, m.truncated, m.limitations)


def ex(e: Http1Exchange) -> tuple:
    return (msg(e.request), msg(e.response), [msg(i) for i in e.interim], e.upgraded)


def brief(e: Http1Exchange) -> tuple:
    return (
        e.request.method,
        e.request.path,
        e.response and e.response.status,
        e.response and e.response.body,
        [i.status for i in e.interim],
        e.upgraded,
    )


def drive(chunks: list[tuple[bool, bytes]], limits: Limits | None = None, close: bool = True):
    connection = Http1Connection(limits)
    out = [e for side, data in chunks for e in connection.feed(side, data)]
    if close:
        out += connection.close()
    return connection, out


C, S = True, False


def test_signatures_and_surface():
    assert str(inspect.signature(Http1Connection)) == "(limits=None)"
    assert str(inspect.signature(Http1Connection.feed)) == "(self, /, from_client, data)"
    assert str(inspect.signature(Http1Parser.expect_response_to)) == "(self, /, method)"
    connection = Http1Connection()
    assert connection.take_upgraded() is None
    assert connection.disabled_reason() is None
    with pytest.raises(TypeError, match="argument 'from_client'"):
        connection.feed(1, b"")
    with pytest.raises(TypeError, match="argument 'data'"):
        connection.feed(True, bytearray(b"x"))
    with pytest.raises(TypeError, match="argument 'limits'"):
        Http1Connection({})
    with pytest.raises(TypeError, match="argument 'method'"):
        Http1Parser(False).expect_response_to(b"HEAD")


def test_exchange_attributes_are_read_only_and_fresh():
    _, [e] = drive([(C, b"GET / HTTP/1.1\r\n\r\n"), (S, b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")])
    assert e.request is not e.request and msg(e.request) == msg(e.request)
    assert e.interim is not e.interim
    with pytest.raises(AttributeError):
        e.upgraded = True
    with pytest.raises(AttributeError):
        e.request = None


def test_head_response_does_not_swallow_the_next_one():
    chunks = [
        (C, b"HEAD /big HTTP/1.1\r\nHost: a\r\n\r\nGET /small HTTP/1.1\r\nHost: a\r\n\r\n"),
        (S, b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"),
    ]
    _, out = drive(chunks)
    assert [brief(e) for e in out] == [("HEAD", "/big", 200, b"", [], False), ("GET", "/small", 200, b"hi", [], False)]


def test_server_bytes_before_the_request_wait_for_it():
    # The capture may hand over the server side first; framing still follows the request.
    chunks = [
        (S, b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n"),
        (C, b"HEAD / HTTP/1.1\r\n\r\n"),
        (C, b"DELETE /x HTTP/1.1\r\n\r\n"),
    ]
    _, out = drive(chunks)
    assert [brief(e) for e in out] == [
        ("HEAD", "/", 200, b"", [], False),
        ("DELETE", "/x", 204, None or b"", [], False),
    ]


@pytest.mark.parametrize(
    "status, upgraded, after",
    [(200, True, (b"\x16\x03\x01tls", b"\x16\x03\x03srv")), (407, False, None)],
)
def test_connect(status, upgraded, after):
    chunks = [
        (C, b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n\x16\x03\x01"),
        (
            S,
            b"HTTP/1.1 %d X\r\nContent-Length: 0\r\n\r\n\x16\x03\x03srv" % status
            if upgraded
            else b"HTTP/1.1 %d X\r\nContent-Length: 3\r\n\r\nno!" % status,
        ),
        (C, b"tls"),
    ]
    connection, out = drive(chunks, close=False)
    assert [brief(e) for e in out] == [
        ("CONNECT", "example.com:443", status, b"" if upgraded else b"no!", [], upgraded)
    ]
    assert connection.take_upgraded() == after


def test_websocket_upgrade_hands_over_the_bytes_of_both_directions():
    chunks = [
        (C, b"GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n\x81\x85"),
        (S, b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n\x81\x02hi"),
        (C, b"mask!"),
    ]
    connection, out = drive(chunks, close=False)
    assert [brief(e) for e in out] == [("GET", "/ws", 101, b"", [], True)]
    assert connection.take_upgraded() == (b"\x81\x85mask!", b"\x81\x02hi")
    assert connection.take_upgraded() == (b"", b"")
    assert connection.feed(False, b"HTTP/1.1 200 OK\r\n\r\n") == []
    assert connection.take_upgraded() == (b"", b"HTTP/1.1 200 OK\r\n\r\n")
    assert connection.close() == []


def test_refused_upgrade_keeps_reading_http():
    chunks = [
        (C, b"GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\nGET /next HTTP/1.1\r\n\r\n"),
        (S, b"HTTP/1.1 426 Upgrade Required\r\nContent-Length: 1\r\n\r\nx"),
        (S, b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\ny"),
    ]
    connection, out = drive(chunks)
    assert [brief(e) for e in out] == [("GET", "/ws", 426, b"x", [], False), ("GET", "/next", 200, b"y", [], False)]
    assert connection.take_upgraded() is None


def test_interim_responses_attach_to_the_exchange():
    chunks = [
        (C, b"POST /up HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"),
        (S, b"HTTP/1.1 100 Continue\r\n\r\n"),
        (C, b"body"),
        (S, b"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"),
    ]
    _, out = drive(chunks)
    assert [brief(e) for e in out] == [("POST", "/up", 201, b"", [100, 103], False)]
    assert out[0].request.body == b"body"


def test_early_final_response_waits_for_the_request():
    connection = Http1Connection()
    assert connection.feed(C, b"PUT /big HTTP/1.1\r\nContent-Length: 6\r\n\r\nab") == []
    assert connection.feed(S, b"HTTP/1.1 413 Too Large\r\nContent-Length: 0\r\n\r\n") == []
    [e] = connection.feed(C, b"cdef")
    assert brief(e) == ("PUT", "/big", 413, b"", [], False) and e.request.body == b"abcdef"


def test_close_hands_out_what_is_left():
    chunks = [
        (C, b"GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\nPOST /c HTTP/1.1\r\nContent-Length: 9\r\n\r\npart"),
        (S, b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nAHTTP/1.1 200 OK\r\n\r\nstreaming"),
    ]
    connection, out = drive(chunks)
    assert [brief(e) for e in out] == [
        ("GET", "/a", 200, b"A", [], False),
        ("GET", "/b", 200, b"streaming", [], False),
        ("POST", "/c", None, None, [], False),
    ]
    assert out[1].response.truncated and out[1].response.limitations == []
    assert out[2].request.truncated and out[2].request.body == b"part"
    assert connection.close() == [] and connection.feed(C, b"GET / HTTP/1.1\r\n\r\n") == []


@pytest.mark.parametrize("seed", range(3))
def test_any_cut_gives_the_same_exchanges(seed):
    client = (
        b"HEAD / HTTP/1.1\r\n\r\nPOST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"
        b"3\r\nabc\r\n0\r\n\r\nGET /304 HTTP/1.1\r\n\r\nGET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\n\x81\x80abcd"
    )
    server = (
        b"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
        b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"
        b"HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\nHTTP/1.1 101 Switching Protocols\r\n\r\n\x81\x00"
    )
    whole, expected = drive([(C, client), (S, server)], close=False)
    rng = random.Random(seed)
    chunks: list[tuple[bool, bytes]] = []
    ci = si = 0
    while ci < len(client) or si < len(server):
        side = rng.random() < 0.5 if ci < len(client) and si < len(server) else ci < len(client)
        n = rng.randint(1, 9)
        if side:
            chunks.append((C, client[ci : ci + n]))
            ci += n
        else:
            chunks.append((S, server[si : si + n]))
            si += n
    cut, got = drive(chunks, close=False)
    assert [ex(e) for e in got] == [ex(e) for e in expected]
    assert [brief(e) for e in got] == [
        ("HEAD", "/", 200, b"", [], False),
        ("POST", "/p", 200, b"ok", [100], False),
        ("GET", "/304", 304, b"", [], False),
        ("GET", "/ws", 101, b"", [], True),
    ]
    assert cut.take_upgraded() == whole.take_upgraded() == (b"\x81\x80abcd", b"\x81\x00")


def test_expect_response_to_on_one_parser():
    parser = Http1Parser(False)
    for method in ("HEAD", "GET", "CONNECT", "head"):
        parser.expect_response_to(method)
    data = (
        b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"
        b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
        b"HTTP/1.1 200 Connection established\r\nContent-Length: 3\r\n\r\n"
        b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz"
    )
    got = [(m.status, m.body) for m in parser.feed(data)]
    # "head" is not HEAD: methods are case-sensitive.
    assert got == [(100, b""), (200, b""), (200, b"ok"), (200, b""), (200, b"z")]
    # Without queued methods: as before, framed by its own headers.
    assert [(m.status, m.body) for m in parser.feed(b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nq")] == [(200, b"q")]
    with pytest.raises(ValueError):
        Http1Parser(True).expect_response_to("GET")


def test_method_queue_is_bounded():
    parser = Http1Parser(False, Limits(max_streams=2))
    parser.expect_response_to("GET")
    parser.expect_response_to("GET")
    assert parser.disabled_reason() is None
    parser.expect_response_to("GET")
    assert parser.disabled_reason() == "stream_buffer_exceeded"


def test_unanswered_pipelined_requests_are_bounded():
    connection = Http1Connection(Limits(max_streams=4))
    out = connection.feed(True, b"GET /%d HTTP/1.1\r\n\r\n" * 6 % tuple(range(6)))
    assert [(e.request.path, e.response) for e in out] == [(f"/{i}", None) for i in range(6)]
    assert connection.disabled_reason() == "stream_buffer_exceeded"
    assert connection.feed(True, b"GET / HTTP/1.1\r\n\r\n") == [] and connection.close() == []


def test_held_request_bytes_are_bounded():
    limits = Limits(max_body_bytes=10, max_stream_buffer_bytes=100)
    connection = Http1Connection(limits)
    post = b"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789"
    out = [e for _ in range(3) for e in connection.feed(True, post)]
    assert connection.disabled_reason() == "stream_buffer_exceeded"
    assert [(e.request.body, e.response) for e in out] == [(b"0123456789", None)] * 3


def test_bytes_after_a_switch_are_bounded():
    connection = Http1Connection(Limits(max_stream_buffer_bytes=8))
    connection.feed(C, b"GET / HTTP/1.1\r\nUpgrade: x\r\n\r\n")
    [e] = connection.feed(S, b"HTTP/1.1 101 S\r\n\r\n12345")
    assert e.upgraded and connection.disabled_reason() is None
    connection.feed(S, b"6789")
    assert connection.disabled_reason() == "stream_buffer_exceeded"
    assert connection.take_upgraded() == (b"", b"12345678")
    connection.feed(S, b"more")
    assert connection.take_upgraded() == (b"", b"")


def test_response_garbage_stops_the_connection_at_once():
    chunks = [
        (C, b"GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n"),
        (S, b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n\x00\x01garbage\r\n\r\n"),
    ]
    connection, out = drive(chunks, close=False)
    assert [brief(e) for e in out] == [("GET", "/a", 200, b"", [], False), ("GET", "/b", None, None, [], False)]
    assert connection.disabled_reason() == "not_http"
    assert connection.feed(True, b"GET /c HTTP/1.1\r\n\r\n") == [] and connection.close() == []


def test_request_garbage_lets_waiting_requests_be_answered():
    connection = Http1Connection()
    assert connection.feed(C, b"GET /a HTTP/1.1\r\n\r\n\x16\x03\x01garbage\r\n\r\n") == []
    assert connection.disabled_reason() == "not_http"
    [e] = connection.feed(S, b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nA")
    assert brief(e) == ("GET", "/a", 200, b"A", [], False)
    assert connection.feed(S, b"HTTP/1.1 400 Bad\r\n\r\n") == [] and connection.close() == []


# (client bytes, server bytes, exchanges, bytes handed over after a switch, reason)
SWITCH_CASES = {
    "101 nobody asked for is interim": (
        b"GET /a HTTP/1.1\r\nHost: a\r\n\r\nPOST /b HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi",
        b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"
        b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"
        b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\ny",
        [("GET", "/a", 200, b"x", [101], False), ("POST", "/b", 200, b"y", [], False)],
        None,
        None,
    ),
    "101 to an Upgrade request switches": (
        b"GET /ws HTTP/1.1\r\nupgrade: websocket\r\nConnection: Upgrade\r\n\r\n\x81\x80abcd",
        b"HTTP/1.1 101 Switching Protocols\r\n\r\n\x81\x00",
        [("GET", "/ws", 101, b"", [], True)],
        (b"\x81\x80abcd", b"\x81\x00"),
        None,
    ),
    "101 to CONNECT switches": (
        b"CONNECT a:443 HTTP/1.1\r\n\r\n\x16\x03\x01",
        b"HTTP/1.1 101 Switching Protocols\r\n\r\n\x16\x03\x03",
        [("CONNECT", "a:443", 101, b"", [], True)],
        (b"\x16\x03\x01", b"\x16\x03\x03"),
        None,
    ),
    "refused HEAD with Upgrade keeps its bodiless framing": (
        b"HEAD /h HTTP/1.1\r\nUpgrade: h2c\r\n\r\nGET /n HTTP/1.1\r\n\r\n",
        b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz",
        [("HEAD", "/h", 200, b"", [], False), ("GET", "/n", 200, b"z", [], False)],
        None,
        None,
    ),
    # As uvicorn (httptools) answers when an application starts a 101 on a
    # plain request: a chunked body after a head that can have none.
    "101 with a body stops the connection": (
        b"GET / HTTP/1.1\r\nHost: a\r\n\r\n",
        b"HTTP/1.1 101 Switching Protocols\r\nserver: uvicorn\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n",
        [("GET", "/", None, None, [101], False)],
        None,
        "not_http",
    ),
}


def interleaved(client: bytes, server: bytes) -> list[tuple[bool, bytes]]:
    out = []
    for i in range(max(len(client), len(server))):
        out += [(C, client[i : i + 1]), (S, server[i : i + 1])]
    return out


@pytest.mark.parametrize("case", list(SWITCH_CASES))
def test_only_a_requested_switch_ends_http_whatever_the_order(case):
    client, server, exchanges, after, reason = SWITCH_CASES[case]
    orders = {
        "client first": [(C, client), (S, server)],
        "server first": [(S, server), (C, client)],
        "byte by byte": interleaved(client, server),
        "server byte by byte first": [(S, server[i : i + 1]) for i in range(len(server))] + [(C, client)],
    }
    for name, chunks in orders.items():
        connection, out = drive(chunks, close=False)
        assert [brief(e) for e in out] == exchanges, name
        assert connection.take_upgraded() == after, name
        assert connection.disabled_reason() == reason, name
        assert connection.close() == [], name
