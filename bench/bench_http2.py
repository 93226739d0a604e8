"""Http2Parser against h2 on a recorded connection of many streams with small
bodies. The connection is made by h2's own client and server talking to each
other; the peer side is H2Connection in the server role receiving the client's
bytes plus H2Connection in the client role receiving the server's bytes (its
streams opened beforehand, untimed, as they were when the bytes were sent).
Both sides collect, per stream, the request line, status and both bodies."""

from __future__ import annotations

import time
from collections.abc import Callable
from typing import TypeVar

import h2.config
import h2.connection
import h2.events
import h2.settings

from velmor_sdk._velmor_native.protocol import Http2Parser

T = TypeVar("T")
STREAMS = 1000
REQUEST_HEADERS = [
    (b"content-type", b"application/json"),
    (b"user-agent", b"bench-client/1.4 (linux; x86_64)"),
    (b"accept", b"application/json"),
    (b"authorization", b"Bearer sk-test-abcdefghijklmnopqrstuvwxyz"),
]


def _request(i: int) -> tuple[list[tuple[bytes, bytes]], bytes]:
    headers = [
        (b":method", b"POST"),
        (b":scheme", b"https"),
        (b":authority", b"api.example.com"),
        (b":path", b"/v1/chat/completions?i=%d" % i),
        *REQUEST_HEADERS,
    ]
    return headers, b'{"model":"m-1","input":"%d"}' % i


def _response(i: int) -> tuple[list[tuple[bytes, bytes]], bytes]:
    headers = [(b":status", b"200"), (b"content-type", b"application/json"), (b"x-request-id", b"req-%06d" % i)]
    return headers, b'{"id":"%d","output":"ok"}' % i


def _client() -> h2.connection.H2Connection:
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding=None))
    conn.initiate_connection()
    return conn


def _open_requests(conn: h2.connection.H2Connection, streams: int) -> None:
    for i in range(streams):
        headers, body = _request(i)
        conn.send_headers(2 * i + 1, headers)
        conn.send_data(2 * i + 1, body, end_stream=True)


def record(streams: int) -> list[tuple[bool, bytes]]:
    """(from_client, bytes) in wire order: each request answered as it arrives."""
    client = _client()
    server = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding=None))
    server.initiate_connection()
    chunks: list[tuple[bool, bytes]] = []

    def pump() -> None:
        for conn, peer, from_client in ((client, server, True), (server, client, False)):
            data = conn.data_to_send()
            if data:
                chunks.append((from_client, data))
                peer.receive_data(data)

    pump()
    for i in range(streams):
        headers, body = _request(i)
        client.send_headers(2 * i + 1, headers)
        client.send_data(2 * i + 1, body, end_stream=True)
        pump()
        headers, body = _response(i)
        server.send_headers(2 * i + 1, headers)
        server.send_data(2 * i + 1, body, end_stream=True)
        pump()
    pump()
    return chunks


def _ours(chunks: list[tuple[bool, bytes]]) -> list[tuple]:
    parser = Http2Parser()
    out = []
    for from_client, data in chunks:
        for t in parser.feed(from_client, data)[1]:
            out.append((t.stream_id, t.method, t.path, t.status, t.request_body, t.response_body))
    return out


def _h2_side(conn: h2.connection.H2Connection, chunks: list[bytes], streams: dict[int, list]) -> None:
    for data in chunks:
        for event in conn.receive_data(data):
            kind = type(event)
            if kind is h2.events.RequestReceived or kind is h2.events.ResponseReceived:
                entry = streams.setdefault(event.stream_id, [event.stream_id, "", "", 0, b"", b""])
                for name, value in event.headers:
                    if name == b":method":
                        entry[1] = value.decode()
                    elif name == b":path":
                        entry[2] = value.decode()
                    elif name == b":status":
                        entry[3] = int(value)
            elif kind is h2.events.DataReceived:
                entry = streams[event.stream_id]
                entry[4 if conn.config.client_side is False else 5] += event.data


def _peer(chunks: list[tuple[bool, bytes]], client: h2.connection.H2Connection) -> list[tuple]:
    server = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding=None))
    # The replaying server never answers, so every stream stays open on its side.
    server.local_settings = h2.settings.Settings(
        client=False, initial_values={h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 2**31 - 1}
    )
    streams: dict[int, list] = {}
    _h2_side(server, [data for side, data in chunks if side], streams)
    _h2_side(client, [data for side, data in chunks if not side], streams)
    return [tuple(entry) for entry in streams.values()]


def _best(fn: Callable[[T], object], setup: Callable[[], T], repeat: int) -> float:
    """Best of `repeat` timed calls, each on a fresh untimed `setup()`."""
    best = float("inf")
    for _ in range(repeat):
        arg = setup()
        start = time.perf_counter()
        fn(arg)
        best = min(best, time.perf_counter() - start)
    return best


def _primed_client(streams: int) -> h2.connection.H2Connection:
    client = _client()
    _open_requests(client, streams)
    client.data_to_send()
    return client


def run(quick: bool = False) -> list[dict]:
    streams = STREAMS // 10 if quick else STREAMS
    repeat = 2 if quick else 5
    recorded = record(streams)
    whole = [(True, b"".join(d for s, d in recorded if s)), (False, b"".join(d for s, d in recorded if not s))]
    rows = []
    for name, chunks in (
        (f"{streams} streams, small bodies, chunks as recorded", recorded),
        (f"{streams} streams, small bodies, one feed per direction", whole),
    ):
        ours = _ours(chunks)
        if ours != _peer(chunks, _primed_client(streams)) or len(ours) != streams:
            raise AssertionError(f"{name}: Http2Parser and h2 disagree")
        ours_s = _best(lambda _: _ours(chunks), lambda: None, repeat)
        peer_s = _best(lambda client: _peer(chunks, client), lambda: _primed_client(streams), repeat)
        rows.append({"case": name, "ours_s": ours_s, "peer": "h2", "peer_s": peer_s})
    return rows


if __name__ == "__main__":
    import sys

    rows = run(quick="--quick" in sys.argv)
    width = max(len(r["case"]) for r in rows)
    print(f"{'case':<{width}}  {'ours':>10}  {'peer':>6}  {'peer time':>10}  {'ratio':>7}")
    for r in rows:
        print(
            f"{r['case']:<{width}}  {r['ours_s'] * 1e3:>8.2f}ms  {r['peer']:>6}  {r['peer_s'] * 1e3:>8.2f}ms"
            f"  {r['peer_s'] / r['ours_s']:>6.1f}x"
        )
