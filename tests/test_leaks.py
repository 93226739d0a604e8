"""Leaks: every public function and method, called 100,000 times in a loop,
keeps the process size flat and the reference counts of its arguments
unchanged, on success and on every error path (wrong argument types,
ValueError from decoders and encoders, exceptions raised by the envelope
object graph).

The process size is the resident set from /proc/self/statm, taken after a
warm-up (first-call caches such as the redaction engine are built then).
Under AddressSanitizer the quarantine holds freed memory on purpose, so
there only the reference counts are checked, over fewer calls.

The cases marked `leaks_heavy` (the encoders, semantic extraction of a
stream, the HTTP/2 connection) take most of the time; deselect them with
`-m "not leaks_heavy"` when iterating on something else.
"""

from __future__ import annotations

import gc
import os
import sys
import uuid
import zlib
from collections.abc import Callable
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Any

import pytest
import zstandard

import aws_event_stream
from envelope_graph import make_envelope, sample_envelope
from h2_traffic import grpc_frame, small_connection
from velmor_sdk._velmor_native import Limits, codec, limits_defaults
from velmor_sdk._velmor_native.protocol import (
    AwsEventStreamParser,
    Http1Connection,
    Http1Parser,
    Http2Parser,
    JsonRpcParser,
    WsParser,
    grpc_status_name,
    parse_claude_stream_line,
    parse_grpc_frames,
    parse_llm_semantics,
)
from velmor_sdk.model import Envelope, Span

LLM = Path(__file__).resolve().parent / "fixtures" / "llm"


def _sanitized() -> bool:
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


SANITIZED = _sanitized()
ITERATIONS = 2_000 if SANITIZED else 100_000
WARMUP = 200 if SANITIZED else 5_000
MAX_GROWTH = 4 << 20  # bytes of resident memory over ITERATIONS calls
PAGE = os.sysconf("SC_PAGE_SIZE")


def rss() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


@dataclass(frozen=True)
class Case:
    name: str
    call: Callable[[], Any]
    watched: tuple  # objects whose reference counts must not move
    raises: type[BaseException] | None = None
    heavy: bool = False


def run(case: Case, times: int) -> None:
    call, raises = case.call, case.raises
    if raises is None:
        for _ in range(times):
            call()
    else:
        for _ in range(times):
            try:
                call()
            except raises:
                pass
            else:
                raise AssertionError(f"{case.name}: expected {raises.__name__}")


# ---------------------------------------------------------------- inputs

LIMITS = Limits(max_body_bytes=1 << 16, max_otlp_request_bytes=1 << 20)

HTTP1_REQUEST = (
    b"POST /v1/chat/completions HTTP/1.1\r\nHost: api.openai.com\r\nContent-Type: application/json\r\n"
    b'Content-Length: 17\r\n\r\n{"model":"gpt-4"}'
)
HTTP1_CHUNKED = (
    b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
)
HTTP1_PARTIAL = b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial"
HTTP1_HEAD_RESPONSE = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"
HTTP1_GARBAGE = b"\x16\x03\x01 not http\r\n\r\n"

H2 = small_connection()
H2_CLIENT = H2.direction(True)
H2_SERVER = H2.direction(False)

WS_FRAMES = (
    bytes([0x81, 0x85])
    + b"\x01\x02\x03\x04"
    + bytes(b ^ k for b, k in zip(b"hello", b"\x01\x02\x03\x04"))
    + bytes([0x88, 0x02, 0x03, 0xE8])
)


def _ws_deflate_frames() -> bytes:
    """A compressed text message, a corrupt one (inflating stops: context
    takeover) and one left as received after it."""
    compressor = zlib.compressobj(wbits=-15)
    good = (compressor.compress(b"hello " * 50) + compressor.flush(zlib.Z_SYNC_FLUSH))[:-4]
    return bytes([0xC1, len(good)]) + good + bytes([0xC2, 3]) + b"\xff\xff\xff" + bytes([0xC1, 2]) + b"\x02\x00"


WS_DEFLATE = "permessage-deflate; client_max_window_bits=12"
WS_DEFLATE_FRAMES = _ws_deflate_frames()
WS_DEFLATE_BAD = "permessage-deflate; client_max_window_bits=16"

RPC_LINES = (
    b'{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"search","arguments":{"q":"x"}}}\n'
    b'{"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"ok"}]}}\n'
    b'{"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"no"}}\n'
)

GRPC_BODY = grpc_frame(b"\x0a\x03abc") * 3 + b"\x01\x00\x00\x00\x02zz" + b"\x00\x00"

CLAUDE_LINE = (
    b'{"type":"assistant","message":{"id":"msg_1","model":"claude-sonnet-4-5","role":"assistant",'
    b'"content":[{"type":"text","text":"hi"},{"type":"tool_use","id":"toolu_1","name":"Bash","input":{"cmd":"ls"}}],'
    b'"stop_reason":"tool_use","usage":{"input_tokens":10,"output_tokens":3}},"session_id":"s-1",'
    b'"parent_tool_use_id":null}\n'
)
CLAUDE_RESULT = (
    b'{"type":"result","subtype":"success","is_error":false,"num_turns":2,"total_cost_usd":0.01,'
    b'"duration_ms":1200,"session_id":"s-1","usage":{"input_tokens":10,"output_tokens":3}}'
)

OPENAI_REQ = (LLM / "openai_chat_request.json").read_bytes()
OPENAI_RESP = (LLM / "openai_chat_response.json").read_bytes()
ANTHROPIC_STREAM_REQ = (LLM / "anthropic_stream_request.json").read_bytes()
ANTHROPIC_STREAM_GZ = (LLM / "anthropic_stream_response.sse.gz").read_bytes()


def small_envelope() -> Envelope:
    env = sample_envelope(spans=1, snapshots=1)
    env.spans[0].extra.append(("contact", "mail jane.doe@example.com or call (555) 123-4567"))
    return env


ENVELOPE = small_envelope()
ENVELOPE_BYTES = codec.encode_envelope_py(ENVELOPE)
OTLP_BODY = codec.encode_otlp_traces(ENVELOPE)


class Raising:
    """A span that raises from one attribute, after the span before it converted."""

    def __init__(self, inner: Span, attribute: str) -> None:
        self._inner = inner
        self._attribute = attribute

    def __getattr__(self, name: str) -> Any:
        if name == self._attribute:
            raise LookupError(f"{name} is gone")
        return getattr(self._inner, name)


GOOD_SPAN = ENVELOPE.spans[0]
RAISING_ENVELOPE = make_envelope(
    spans=[GOOD_SPAN, Raising(GOOD_SPAN, "links")], state_snapshots=ENVELOPE.state_snapshots
)
WRONG_VALUE_ENVELOPE = make_envelope(spans=[GOOD_SPAN, replace(GOOD_SPAN, name=12)])


class NoSpans:
    header = ENVELOPE.header


NO_SPANS = NoSpans()
EMAIL_DISABLED = ["email"]
BAD_CATEGORY = ["Email"]


def _truncated_frame() -> bytes:
    """A valid zstd frame holding the first half of a serialized envelope."""
    raw = zstandard.ZstdDecompressor().decompress(ENVELOPE_BYTES)
    return zstandard.ZstdCompressor().compress(raw[: len(raw) // 2])


CUT_PROTOBUF = _truncated_frame()
NOT_PROTOBUF = zstandard.ZstdCompressor().compress(b"\x00")


def attributes(record: Any) -> Callable[[], Any]:
    names = [n for n in dir(type(record)) if not n.startswith("_") and not callable(getattr(record, n))]
    assert names
    return lambda: [getattr(record, n) for n in names]


# ---------------------------------------------------------------- cases


def _cases() -> list[Case]:
    h1_req = Http1Parser(True, LIMITS)
    h1_resp = Http1Parser(False)
    h1_partial = Http1Parser(False)
    h1_off = Http1Parser(True)
    h1_off.feed(HTTP1_GARBAGE)
    message = h1_req.feed(HTTP1_REQUEST)[0]

    h2 = Http2Parser()
    h2.feed(True, H2_CLIENT)
    _, transactions = h2.feed(False, H2_SERVER)
    transaction = transactions[0]

    ws = WsParser()
    ws_result = ws.feed(WS_FRAMES)
    ws_frame = ws_result.frames[0]
    ws_deflate = WsParser(deflate=WS_DEFLATE, from_client=False)
    ws_info = ws_deflate.feed(WS_DEFLATE_FRAMES).message_info[0]
    assert ws_deflate.deflate_disabled_reason() == "deflate_corrupt"

    rpc = JsonRpcParser()
    rpc_message = rpc.feed(RPC_LINES)[0]

    aws_stream = aws_event_stream.message(
        [(":event-type", "chunk"), ("n", ("long", 7)), ("u", uuid.UUID(int=1))], b"{}"
    )
    aws = AwsEventStreamParser()
    aws_message = AwsEventStreamParser().feed(aws_stream)[0]

    grpc = parse_grpc_frames(GRPC_BODY)
    claude = parse_claude_stream_line(CLAUDE_LINE, False)
    semantics = parse_llm_semantics("api.openai.com", "/v1/chat/completions", OPENAI_REQ, OPENAI_RESP)
    assert claude is not None and semantics is not None

    host, path, anthropic = "api.anthropic.com", "/v1/messages", "api.openai.com"
    bytearray_data = bytearray(HTTP1_REQUEST)
    text_data = "not bytes"
    empty: dict = {}
    mask_limits = Limits(max_otlp_request_bytes=2048)

    def h1_flush() -> Any:
        h1_partial.feed(HTTP1_PARTIAL)
        return h1_partial.flush_truncated()

    def h1_connection() -> Any:
        connection = Http1Connection(LIMITS)
        connection.feed(True, b"HEAD / HTTP/1.1\r\n\r\nGET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\n\x81\x00")
        connection.feed(False, b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nHTTP/1.1 101 Switching\r\n\r\n\x81\x00")
        return connection.take_upgraded(), connection.close(), connection.disabled_reason()

    def h1_connection_close() -> Any:
        connection = Http1Connection()
        connection.feed(True, HTTP1_REQUEST)
        connection.feed(False, HTTP1_PARTIAL)
        return connection.close()

    h1_expect = Http1Parser(False)
    h1_conn = Http1Connection()
    h1_conn.feed(True, b"POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi")
    h1_conn.feed(False, b"HTTP/1.1 100 Continue\r\n\r\n")
    exchange = h1_conn.feed(False, b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")[0]

    def head_response() -> Any:
        h1_expect.expect_response_to("HEAD")
        return h1_expect.feed(HTTP1_HEAD_RESPONSE)

    def h2_connection() -> Any:
        parser = Http2Parser(LIMITS)
        parser.feed(True, H2_CLIENT)
        return parser.feed(False, H2_SERVER)

    return [
        # module frame
        Case("Limits()", lambda: Limits(max_body_bytes=10, zstd_level=-5, max_link_targets=None), ()),
        Case("Limits attributes", attributes(LIMITS), (LIMITS,)),
        Case("limits_defaults", limits_defaults, ()),
        Case("Limits(negative)", lambda: Limits(max_headers=-1), (), OverflowError),
        Case("Limits(text)", lambda: Limits(max_headers=text_data), (text_data,), TypeError),
        Case("Limits(unknown keyword)", lambda: Limits(max_things=1), (), TypeError),
        # HTTP/1
        Case("Http1Parser()", lambda: Http1Parser(True, LIMITS), (LIMITS,)),
        Case("Http1Parser.feed request", lambda: h1_req.feed(HTTP1_REQUEST), (h1_req, HTTP1_REQUEST)),
        Case("Http1Parser.feed chunked", lambda: h1_resp.feed(HTTP1_CHUNKED), (h1_resp, HTTP1_CHUNKED)),
        Case("Http1Parser.flush_truncated", h1_flush, (h1_partial, HTTP1_PARTIAL)),
        Case("Http1Parser.disabled_reason", h1_off.disabled_reason, (h1_off,)),
        Case("Http1Parser.feed latched", lambda: h1_off.feed(HTTP1_REQUEST), (h1_off, HTTP1_REQUEST)),
        Case("RawHttpMessage attributes", attributes(message), (message,)),
        Case("Http1Parser.feed(bytearray)", lambda: h1_req.feed(bytearray_data), (h1_req, bytearray_data), TypeError),
        Case("Http1Parser(int)", lambda: Http1Parser(1), (), TypeError),
        Case("Http1Parser(limits=dict)", lambda: Http1Parser(True, empty), (empty,), TypeError),
        Case("Http1Parser.feed()", lambda: h1_req.feed(), (h1_req,), TypeError),
        Case("Http1Parser.expect_response_to", head_response, (h1_expect,)),
        Case(
            "Http1Parser.expect_response_to(request)", lambda: h1_req.expect_response_to("GET"), (h1_req,), ValueError
        ),
        Case("Http1Connection cycle", h1_connection, (LIMITS,)),
        Case("Http1Connection.close", h1_connection_close, (HTTP1_REQUEST, HTTP1_PARTIAL)),
        Case("Http1Exchange attributes", attributes(exchange), (exchange,)),
        Case("Http1Connection.feed(int)", lambda: h1_conn.feed(1, HTTP1_REQUEST), (h1_conn, HTTP1_REQUEST), TypeError),
        # HTTP/2
        Case("Http2Parser connection", h2_connection, (LIMITS, H2_CLIENT, H2_SERVER), heavy=True),
        Case("Http2Parser.feed after the end", lambda: h2.feed(True, b""), (h2,)),
        Case("Http2Transaction attributes", attributes(transaction), (transaction,)),
        Case("Http2Parser.feed(int)", lambda: h2.feed(1, H2_CLIENT), (h2, H2_CLIENT), TypeError),
        Case("Http2Parser.feed(str)", lambda: h2.feed(True, text_data), (h2, text_data), TypeError),
        # WebSocket
        Case("WsParser()", lambda: WsParser(LIMITS), (LIMITS,)),
        Case("WsParser.feed", lambda: ws.feed(WS_FRAMES), (ws, WS_FRAMES)),
        Case("WsParser.is_disabled", ws.is_disabled, (ws,)),
        Case("WsFeedResult attributes", attributes(ws_result), (ws_result,)),
        Case("WsFrame attributes", attributes(ws_frame), (ws_frame,)),
        Case("WsParser.feed(str)", lambda: ws.feed(text_data), (ws, text_data), TypeError),
        Case(
            "WsParser(deflate) feed",
            lambda: WsParser(deflate=WS_DEFLATE, from_client=False).feed(WS_DEFLATE_FRAMES),
            (WS_DEFLATE, WS_DEFLATE_FRAMES),
        ),
        Case("WsParser.deflate_disabled_reason", ws_deflate.deflate_disabled_reason, (ws_deflate,)),
        Case("WsMessageInfo attributes", attributes(ws_info), (ws_info,)),
        Case(
            "WsParser(deflate=bad)",
            lambda: WsParser(deflate=WS_DEFLATE_BAD, from_client=True),
            (WS_DEFLATE_BAD,),
            ValueError,
        ),
        # JSON-RPC
        Case("JsonRpcParser()", lambda: JsonRpcParser(LIMITS), (LIMITS,)),
        Case("JsonRpcParser.feed", lambda: rpc.feed(RPC_LINES), (rpc, RPC_LINES)),
        Case("JsonRpcParser.disabled_reason", rpc.disabled_reason, (rpc,)),
        Case("JsonRpcParser.buffered_len", rpc.buffered_len, (rpc,)),
        Case("JsonRpcMessage attributes", attributes(rpc_message), (rpc_message,)),
        Case("AwsEventStreamParser()", lambda: AwsEventStreamParser(LIMITS), (LIMITS,)),
        Case("AwsEventStreamParser.feed", lambda: aws.feed(aws_stream), (aws, aws_stream)),
        Case("AwsEventStreamParser.disabled_reason", aws.disabled_reason, (aws,)),
        Case("AwsEventStreamParser.buffered_len", aws.buffered_len, (aws,)),
        Case("AwsEventMessage attributes", attributes(aws_message), (aws_message,)),
        Case("JsonRpcParser.feed(bytearray)", lambda: rpc.feed(bytearray_data), (rpc, bytearray_data), TypeError),
        # gRPC
        Case("parse_grpc_frames", lambda: parse_grpc_frames(GRPC_BODY), (GRPC_BODY,)),
        Case("GrpcFrames attributes", attributes(grpc), (grpc,)),
        Case("GrpcMessage attributes", attributes(grpc.messages[0]), (grpc,)),
        Case("grpc_status_name", lambda: (grpc_status_name(5), grpc_status_name(99)), ()),
        Case("grpc_status_name(2**40)", lambda: grpc_status_name(2**40), (), OverflowError),
        Case("parse_grpc_frames(str)", lambda: parse_grpc_frames(text_data), (text_data,), TypeError),
        # stream-json
        Case("parse_claude_stream_line", lambda: parse_claude_stream_line(CLAUDE_LINE, False), (CLAUDE_LINE,)),
        Case(
            "parse_claude_stream_line result", lambda: parse_claude_stream_line(CLAUDE_RESULT, False), (CLAUDE_RESULT,)
        ),
        Case("parse_claude_stream_line junk", lambda: parse_claude_stream_line(HTTP1_GARBAGE, True), (HTTP1_GARBAGE,)),
        Case("ClaudeStreamEvent attributes", attributes(claude), (claude,)),
        Case(
            "parse_claude_stream_line(int)", lambda: parse_claude_stream_line(CLAUDE_LINE, 1), (CLAUDE_LINE,), TypeError
        ),
        # semantic extraction
        Case(
            "parse_llm_semantics",
            lambda: parse_llm_semantics(anthropic, "/v1/chat/completions", OPENAI_REQ, OPENAI_RESP, LIMITS),
            (anthropic, OPENAI_REQ, OPENAI_RESP, LIMITS),
        ),
        Case(
            "parse_llm_semantics gzip stream",
            lambda: parse_llm_semantics(host, path, ANTHROPIC_STREAM_REQ, ANTHROPIC_STREAM_GZ),
            (host, path, ANTHROPIC_STREAM_REQ, ANTHROPIC_STREAM_GZ),
            heavy=True,
        ),
        Case("LlmSemantics attributes", attributes(semantics), (semantics,)),
        Case(
            "parse_llm_semantics(bytes host)",
            lambda: parse_llm_semantics(OPENAI_REQ, path, OPENAI_REQ, OPENAI_RESP),
            (OPENAI_REQ, path, OPENAI_RESP),
            TypeError,
        ),
        # envelope codec
        Case("encode_envelope_py", lambda: codec.encode_envelope_py(ENVELOPE), (ENVELOPE,), heavy=True),
        Case(
            "encode_envelope_py mask",
            lambda: codec.encode_envelope_py(ENVELOPE, "mask", EMAIL_DISABLED, LIMITS),
            (ENVELOPE, EMAIL_DISABLED, LIMITS),
            heavy=True,
        ),
        Case("decode_envelope_py", lambda: codec.decode_envelope_py(ENVELOPE_BYTES), (ENVELOPE_BYTES,), heavy=True),
        Case("vocabulary_tables", codec.vocabulary_tables, (), heavy=True),
        Case("decode_envelope_py(empty)", lambda: codec.decode_envelope_py(b""), (), ValueError, heavy=True),
        Case(
            "decode_envelope_py(truncated)",
            lambda: codec.decode_envelope_py(ENVELOPE_BYTES[:40]),
            (ENVELOPE_BYTES,),
            ValueError,
            heavy=True,
        ),
        Case(
            "decode_envelope_py(not protobuf)",
            lambda: codec.decode_envelope_py(NOT_PROTOBUF),
            (NOT_PROTOBUF,),
            ValueError,
            heavy=True,
        ),
        Case(
            "decode_envelope_py(cut protobuf)",
            lambda: codec.decode_envelope_py(CUT_PROTOBUF),
            (CUT_PROTOBUF,),
            ValueError,
            heavy=True,
        ),
        Case(
            "decode_envelope_py(bytearray)",
            lambda: codec.decode_envelope_py(bytearray_data),
            (bytearray_data,),
            TypeError,
        ),
        Case(
            "encode_envelope_py raising graph",
            lambda: codec.encode_envelope_py(RAISING_ENVELOPE),
            (RAISING_ENVELOPE, GOOD_SPAN),
            LookupError,
            heavy=True,
        ),
        Case(
            "encode_envelope_py wrong value",
            lambda: codec.encode_envelope_py(WRONG_VALUE_ENVELOPE),
            (WRONG_VALUE_ENVELOPE, GOOD_SPAN),
            TypeError,
            heavy=True,
        ),
        Case("encode_envelope_py no spans", lambda: codec.encode_envelope_py(NO_SPANS), (NO_SPANS,), AttributeError),
        Case(
            "encode_envelope_py MASK",
            lambda: codec.encode_envelope_py(ENVELOPE, "MASK"),
            (ENVELOPE,),
            ValueError,
            heavy=True,
        ),
        Case(
            "encode_envelope_py unknown category",
            lambda: codec.encode_envelope_py(ENVELOPE, "mask", BAD_CATEGORY),
            (ENVELOPE, BAD_CATEGORY),
            ValueError,
            heavy=True,
        ),
        Case(
            "encode_envelope_py(pii_disabled=str)",
            lambda: codec.encode_envelope_py(ENVELOPE, "mask", text_data),
            (ENVELOPE, text_data),
            TypeError,
        ),
        Case(
            "encode_envelope_py(limits=dict)",
            lambda: codec.encode_envelope_py(ENVELOPE, limits=empty),
            (ENVELOPE, empty),
            TypeError,
        ),
        # OTLP
        Case(
            "encode_otlp_traces mask",
            lambda: codec.encode_otlp_traces(ENVELOPE, "mask", EMAIL_DISABLED, LIMITS),
            (ENVELOPE, EMAIL_DISABLED, LIMITS),
            heavy=True,
        ),
        Case(
            "encode_otlp_requests split gzip",
            lambda: codec.encode_otlp_requests(ENVELOPE, "mask", (), mask_limits),
            (ENVELOPE, mask_limits),
            heavy=True,
        ),
        Case(
            "encode_otlp_requests plain",
            lambda: codec.encode_otlp_requests(ENVELOPE, limits=LIMITS, compress=False),
            (ENVELOPE, LIMITS),
            heavy=True,
        ),
        Case("decode_otlp_traces", lambda: codec.decode_otlp_traces(OTLP_BODY), (OTLP_BODY,), heavy=True),
        Case("decode_otlp_traces(invalid)", lambda: codec.decode_otlp_traces(OTLP_BODY[:-5]), (OTLP_BODY,), ValueError),
        Case("decode_otlp_traces(str)", lambda: codec.decode_otlp_traces(text_data), (text_data,), TypeError),
        Case(
            "encode_otlp_traces raising graph",
            lambda: codec.encode_otlp_traces(RAISING_ENVELOPE),
            (RAISING_ENVELOPE, GOOD_SPAN),
            LookupError,
            heavy=True,
        ),
        Case(
            "encode_otlp_requests unknown category",
            lambda: codec.encode_otlp_requests(ENVELOPE, "mask", BAD_CATEGORY),
            (ENVELOPE, BAD_CATEGORY),
            ValueError,
            heavy=True,
        ),
        Case(
            "encode_otlp_requests(compress=int)",
            lambda: codec.encode_otlp_requests(ENVELOPE, compress=1),
            (ENVELOPE,),
            TypeError,
        ),
        Case(
            "encode_otlp_traces no spans",
            lambda: codec.encode_otlp_traces(NO_SPANS, "Mask"),
            (NO_SPANS,),
            AttributeError,
        ),
    ]


CASES = _cases()


def _param(case: Case) -> Any:
    marks = [pytest.mark.leaks_heavy] if case.heavy else []
    return pytest.param(case, id=case.name, marks=marks)


@pytest.mark.parametrize("case", [_param(c) for c in CASES])
def test_no_growth_and_stable_refcounts(case: Case) -> None:
    run(case, WARMUP)
    gc.collect()
    before_refs = [sys.getrefcount(obj) for obj in case.watched]
    # Allocator arenas may still settle during the first round; a leak grows
    # in every round, so a second round decides.
    for _ in range(2):
        before = rss()
        run(case, ITERATIONS)
        gc.collect()
        grown = rss() - before
        print(f"{case.name}: {ITERATIONS} calls, resident memory {grown / 1024:+.0f} KiB")
        if SANITIZED or grown < MAX_GROWTH:
            break
    assert [sys.getrefcount(obj) for obj in case.watched] == before_refs
    if not SANITIZED:
        assert grown < MAX_GROWTH


def test_every_public_callable_has_a_case() -> None:
    """A function or class added to the module without a leak case fails here."""
    from velmor_sdk import _velmor_native
    from velmor_sdk._velmor_native import protocol

    names = " ".join(c.name for c in CASES)
    public = [
        name
        for module in (_velmor_native, protocol, codec)
        for name in dir(module)
        if not name.startswith("_") and callable(getattr(module, name))
    ]
    missing = [name for name in public if name not in names and name.removesuffix("_py") + "_py" not in names]
    assert missing == [], missing
