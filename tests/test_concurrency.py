"""Concurrency: the encoders run without the interpreter lock, so 8 threads
released at once really overlap; with masking they share one redaction
engine. Their bytes must equal those of a single thread. Parser objects have
no thread affinity: a parser handed from thread to thread, one call at a
time, must give what it gives on one thread.
"""

from __future__ import annotations

import itertools
import random
import threading
from collections.abc import Callable
from typing import Any

import pytest

from envelope_graph import sample_envelope
from h2_traffic import mixed_connection
from velmor_sdk._velmor_native import Limits, codec
from velmor_sdk._velmor_native.protocol import Http1Connection, Http1Parser, Http2Parser, JsonRpcParser, WsParser
from ws_frames import raw_frame

THREADS = 8
ROUNDS = 10

PII = [
    "reach jane.doe@example.com or +1 (555) 123-4567",
    "card 4111 1111 1111 1111, ssn 123-45-6789, from 10.0.0.7 and 2001:db8::1",
    "iban GB82WEST12345698765432, routing 021000021",
    "token sk-proj_AbCdEfGhIjKlMnOpQrSt and Authorization: Bearer abcdefghijklmnop1234",
]


def pii_envelope(seed: int) -> Any:
    """A realistic envelope with personal data in attributes, payloads and snapshots."""
    env = sample_envelope(spans=12, snapshots=2, seed=seed)
    rng = random.Random(seed)
    for i, span in enumerate(env.spans):
        span.extra.append(("note", rng.choice(PII) + f" #{i}"))
        span.input_data = " ".join(rng.choice(PII) for _ in range(40)).encode()
        span.status_message = rng.choice(PII)
    for snap in env.state_snapshots:
        snap.conversation_state = " / ".join(PII).encode()
    return env


ENVELOPES = [pii_envelope(seed) for seed in range(THREADS)]
SPLIT = Limits(max_otlp_request_bytes=4096)

ENCODERS: dict[str, Callable[[Any, list[str]], Any]] = {
    "encode_envelope_py": lambda env, disabled: codec.encode_envelope_py(env, "mask", disabled),
    "encode_otlp_traces": lambda env, disabled: codec.encode_otlp_traces(env, "mask", disabled),
    "encode_otlp_requests": lambda env, disabled: codec.encode_otlp_requests(env, "mask", disabled, SPLIT),
}


def run_threads(work: Callable[[int], Any]) -> list[list[Any]]:
    """Runs work(k) ROUNDS times on each of THREADS threads, all released at once."""
    barrier = threading.Barrier(THREADS)
    results: list[list[Any]] = [[] for _ in range(THREADS)]
    errors: list[BaseException] = []

    def body(k: int) -> None:
        try:
            barrier.wait()
            for _ in range(ROUNDS):
                results[k].append(work(k))
        except BaseException as error:  # reported by the caller's thread
            errors.append(error)

    threads = [threading.Thread(target=body, args=(k,)) for k in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    return results


@pytest.mark.parametrize("encoder", list(ENCODERS))
def test_encoders_in_8_threads_give_the_bytes_of_one(encoder: str) -> None:
    encode = ENCODERS[encoder]
    expected = [encode(env, []) for env in ENVELOPES]
    assert expected[0] != ENCODERS[encoder](
        ENVELOPES[0],
        ["email", "phone_number", "credit_card", "us_ssn", "ip_address", "us_bank_routing", "iban", "secret"],
    )
    # Every thread encodes its own envelope, then one shared by all.
    mixed = run_threads(lambda k: (encode(ENVELOPES[k], []), encode(ENVELOPES[0], [])))
    for k, rounds in enumerate(mixed):
        assert rounds == [(expected[k], expected[0])] * ROUNDS


def test_first_engine_build_raced_by_8_threads() -> None:
    # Spellings of one key (order, duplicates) that no other test asks for,
    # so the threads meet on the engine cache before the engine exists.
    names = ["us_bank_routing", "credit_card", "iban"]
    spellings = [list(p) for p in itertools.permutations(names)] + [names + names[:1], names[::-1] + names]
    got = run_threads(lambda k: codec.encode_envelope_py(ENVELOPES[k], "mask", spellings[k % len(spellings)]))
    for k, rounds in enumerate(got):
        assert rounds == [codec.encode_envelope_py(ENVELOPES[k], "mask", names)] * ROUNDS


# ---------------------------------------------------------------- parsers


def pass_around(make: Callable[[], Any], chunks: list[Any], feed: Callable[[Any, Any], Any]) -> list[Any]:
    """Feeds `chunks` in order from THREADS threads taking turns under a lock."""
    parser = make()
    lock = threading.Lock()
    out: list[Any] = []
    position = 0
    errors: list[BaseException] = []
    barrier = threading.Barrier(THREADS)

    def body() -> None:
        nonlocal position
        try:
            barrier.wait()
            while True:
                with lock:
                    if position == len(chunks):
                        return
                    out.append(feed(parser, chunks[position]))
                    position += 1
        except BaseException as error:
            errors.append(error)

    threads = [threading.Thread(target=body) for _ in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    return out


def facts(record: Any) -> tuple:
    names = sorted(n for n in dir(type(record)) if not n.startswith("_"))
    return tuple((n, facts_of(getattr(record, n))) for n in names)


def facts_of(value: Any) -> Any:
    if isinstance(value, (list, tuple)):
        return tuple(facts_of(v) for v in value)
    if value is None or isinstance(value, (bytes, str, int, float)):
        return value
    return facts(value)


def cut(data: bytes, seed: int) -> list[bytes]:
    rng = random.Random(seed)
    pieces, at = [], 0
    while at < len(data):
        step = rng.randint(1, 700)
        pieces.append(data[at : at + step])
        at += step
    return pieces


def http1_stream() -> bytes:
    out = []
    for i in range(150):
        body = b'{"i":%d,"pad":"%s"}' % (i, b"x" * (i * 7 % 300))
        if i % 3:
            out.append(
                b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)
            )
        else:
            out.append(
                b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)
            )
    return b"".join(out)


def ws_stream() -> bytes:
    rng = random.Random(5)
    frames = []
    for i in range(200):
        payload = rng.randbytes(rng.randint(0, 300))
        frames.append(raw_frame(0x2 if i % 2 else 0x1, payload, fin=i % 4 != 1, key=rng.randbytes(4)))
    return b"".join(frames)


def rpc_stream() -> bytes:
    lines = []
    for i in range(300):
        if i % 3 == 0:
            lines.append(
                b'{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"t%d","arguments":{"q":"%s"}}}'
                % (i, i, b"z" * (i % 50))
            )
        elif i % 3 == 1:
            lines.append(b'{"jsonrpc":"2.0","id":"%d","result":{"content":[{"type":"text","text":"ok %d"}]}}' % (i, i))
        else:
            lines.append(b'{"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":%d.5}}' % i)
    return b"\r\n".join(lines) + b"\n"


H2 = mixed_connection(seed=11, streams=30)
# Both directions of one HTTP/1 connection, their pieces taking turns.
H1_BOTH = [
    (side, piece)
    for pair in itertools.zip_longest(
        cut(b"".join(b"GET /%d HTTP/1.1\r\n\r\n" % i for i in range(150)), 4), cut(http1_stream(), 5)
    )
    for side, piece in zip((True, False), pair)
    if piece is not None
]

PARSERS: dict[str, tuple[Callable[[], Any], list[Any], Callable[[Any, Any], Any]]] = {
    "Http1Parser": (lambda: Http1Parser(False), cut(http1_stream(), 1), lambda p, c: [facts(m) for m in p.feed(c)]),
    "Http1Connection": (Http1Connection, H1_BOTH, lambda p, c: [facts(e) for e in p.feed(*c)]),
    "WsParser": (WsParser, cut(ws_stream(), 2), lambda p, c: facts(p.feed(c))),
    "JsonRpcParser": (
        JsonRpcParser,
        cut(rpc_stream(), 3),
        lambda p, c: ([facts(m) for m in p.feed(c)], p.buffered_len()),
    ),
    "Http2Parser": (
        Http2Parser,
        [(side, piece) for side, data in H2.chunks for piece in cut(data, len(data))],
        lambda p, c: (lambda ended, txns: (ended, [facts(t) for t in txns]))(*p.feed(*c)),
    ),
}


@pytest.mark.parametrize("name", list(PARSERS))
def test_parser_passed_between_threads_gives_the_results_of_one(name: str) -> None:
    make, chunks, feed = PARSERS[name]
    single = make()
    expected = [feed(single, c) for c in chunks]
    assert sum(1 for r in expected if r and r != ([], 0) and r != ([], [])) > 10  # the stream yields records
    assert pass_around(make, chunks, feed) == expected
