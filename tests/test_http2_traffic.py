"""Http2Parser against real peers: connections that h2's client and server
carry on with each other, and grpcio and hypercorn/httpx sessions recorded
through a TCP relay, must come back as exactly the transactions the peers
logged; the public HPACK stories must come through the parser's header
decoding."""

from __future__ import annotations

import json
from pathlib import Path
from urllib.parse import unquote

import pytest

from h2_traffic import (
    Expected,
    Recording,
    grpc_messages,
    grpc_session,
    hypercorn_session,
    mixed_connection,
    observed,
    reset_during_continuation,
    small_connection,
)
from velmor_sdk._velmor_native.protocol import Http2Parser

STORIES = Path(__file__).resolve().parents[2] / "shared" / "testdata" / "hpack-test-case"


def replay(chunks: list[tuple[bool, bytes]], parser: Http2Parser | None = None) -> tuple[list[int], list[Expected]]:
    parser = parser or Http2Parser()
    ended: list[int] = []
    done: list[Expected] = []
    for from_client, data in chunks:
        ids, txns = parser.feed(from_client, data)
        ended += ids
        done += [observed(t) for t in txns]
    return ended, done


@pytest.fixture(scope="module")
def mixed() -> Recording:
    return mixed_connection()


def test_recorded_chunks_give_back_every_transaction(mixed: Recording) -> None:
    ended, done = replay(mixed.chunks)
    assert done == mixed.transactions
    assert ended == mixed.ended_requests


def test_one_byte_at_a_time(mixed: Recording) -> None:
    chunks = [(side, data[i : i + 1]) for side, data in mixed.chunks for i in range(len(data))]
    ended, done = replay(chunks)
    assert done == mixed.transactions
    assert ended == mixed.ended_requests


def test_each_direction_whole_client_first(mixed: Recording) -> None:
    # The server's bytes all arrive after the client's: every request is
    # known before any response, so the result is the same.
    ended, done = replay([(True, mixed.direction(True)), (False, mixed.direction(False))])
    assert ended == mixed.ended_requests
    assert done == mixed.transactions


@pytest.mark.parametrize("from_client", [True, False])
def test_every_split_point(from_client: bool) -> None:
    rec = small_connection()
    mine, other = rec.direction(from_client), rec.direction(not from_client)
    for cut in range(len(mine) + 1):
        parser = Http2Parser()
        chunks = [(from_client, mine[:cut]), (from_client, mine[cut:])]
        # Requests first, so that responses find them.
        order = chunks + [(not from_client, other)] if from_client else [(True, other)] + chunks
        ended, done = replay(order, parser)
        assert done == rec.transactions, cut
        assert ended == rec.ended_requests, cut


def test_reset_while_the_header_block_waits_for_continuation() -> None:
    """The server resets a stream between the client's HEADERS and its
    CONTINUATION: the block still enters the client's table, so the requests
    after it, which refer to its entries, come out whole; the reset stream
    itself reports nothing."""
    rec = reset_during_continuation()
    ended, done = replay(rec.chunks)
    assert done == rec.transactions
    assert ended == rec.ended_requests


def test_grpc_session_through_a_relay() -> None:
    """grpcio's client and server: unary with trailing metadata, server
    streaming past the flow-control window, bidirectional streaming with an
    empty message, and a failing call with a percent-encoded message."""
    connections, calls = grpc_session()
    done = [t for chunks in connections for t in replay(chunks)[1]]
    assert sorted(t.path for t in done) == sorted(c.path for c in calls)
    for call in calls:
        (txn,) = [t for t in done if t.path == call.path]
        assert (txn.method, txn.status, txn.truncated) == ("POST", 200, False)
        assert txn.content_type is not None and txn.content_type.startswith("application/grpc")
        assert grpc_messages(txn.request_body) == call.requests
        assert grpc_messages(txn.response_body) == call.responses
        assert txn.grpc_status == call.code
        assert unquote(txn.grpc_message or "") == call.details


def test_hypercorn_and_httpx_through_a_relay() -> None:
    """httpx's HTTP/2 client against hypercorn: each exchange comes back as
    the server received the request and the client received the response,
    the concurrent ones answered out of order included."""
    connections, exchanges = hypercorn_session()
    assert len(connections) == 1
    ended, done = replay(connections[0])
    assert sorted(ended) == sorted(t.stream_id for t in done)
    got = {t.path: t for t in done}
    assert len(got) == len(done) == len(exchanges)
    for ex in exchanges:
        t = got[ex.path]
        assert (t.method, t.request_body) == (ex.method, ex.request_body), ex.path
        assert (t.status, t.content_type, t.response_body, t.truncated) == (
            ex.status,
            ex.content_type,
            ex.response_body,
            False,
        ), ex.path


def _story_files() -> list[Path]:
    return sorted(STORIES.glob("*/story_*.json"))


def _last(headers: list[tuple[str, str]], name: str) -> str | None:
    values = [v for n, v in headers if n == name]
    return values[-1] if values else None


def _frame(kind: int, flags: int, stream_id: int, payload: bytes) -> bytes:
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream_id.to_bytes(4, "big") + payload


@pytest.mark.parametrize("encoder", sorted({p.parent.name for p in _story_files()}))
def test_hpack_stories_through_the_parser(encoder: str) -> None:
    """Each story's blocks, in order, as HEADERS frames of one direction: the
    fields the parser keeps must match the story's header lists."""
    stories = sorted(STORIES.glob(f"{encoder}/story_*.json"))
    assert stories
    for story in stories:
        cases = json.loads(story.read_text())["cases"]
        requests = any(":method" in h for h in cases[0]["headers"])
        parser = Http2Parser()
        parser.feed(True, b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")
        for i, case in enumerate(cases):
            headers = [next(iter(h.items())) for h in case["headers"]]
            sid = 2 * i + 1
            block = _frame(1, 0x5, sid, bytes.fromhex(case["wire"]))
            if requests:
                assert parser.feed(True, block) == ([sid], [])
                # A fixed answer (indexed ":status: 200") completes the stream.
                _, txns = parser.feed(False, _frame(1, 0x5, sid, b"\x88"))
            else:
                _, txns = parser.feed(False, block)
            assert len(txns) == 1, (story, i)
            txn = txns[0]
            if requests:
                assert (txn.method, txn.path) == (_last(headers, ":method") or "", _last(headers, ":path") or "")
                assert txn.content_type == _last(headers, "content-type")
            else:
                assert txn.status == int(_last(headers, ":status") or 0), (story, i)
                assert txn.content_type == _last(headers, "content-type"), (story, i)
