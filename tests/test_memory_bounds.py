"""Worst-case memory of every decoder and parser against its stated bound.

Each case builds a crafted input in a child process (tests/memory_probe.py),
runs one entry point on it under an address-space limit, and compares the
rise of the resident peak with the bound the README states ("Memory bounds"),
as a function of the input and the limits. SLACK covers the interpreter's own
noise (allocator arenas, small caches), nothing of the input's size.
"""

from __future__ import annotations

import pytest

from memory_probe import MIB, peak_growth, sanitized

pytestmark = pytest.mark.skipif(sanitized(), reason="resident memory is not measurable under AddressSanitizer")
SLACK = 8 * MIB

# Protobuf and framing helpers, shared by the children's setup code.
HELPERS = """
import gzip, struct
from velmor_sdk._velmor_native import Limits

def ld(tag, payload):
    n = len(payload)
    out = bytearray([tag])
    while n >= 0x80:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    out.append(n)
    return bytes(out) + payload

def zstd(raw):
    import zstandard
    return zstandard.ZstdCompressor(level=3).compress(raw)

def h2_frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload
"""


def check(setup: str, work: str, bound, error: str | None = None) -> None:
    """Runs the case and checks its peak against `bound(facts)`, the stated
    bound for the sizes the setup reported."""
    result = peak_growth(HELPERS + setup, work)
    if error is None:
        assert result["error"] is None, result["error"]
    else:
        assert result["error"] is not None and error in result["error"], result["error"]
    limit = bound(result["facts"])
    assert result["growth"] <= limit + SLACK, f"grew {result['growth'] / MIB:.1f} MiB, bound {limit / MIB:.1f} MiB"


# ---------------------------------------------------------------- decoders

ENVELOPE_CASES = {
    # 400,000 empty items: 155 bytes of zstd, 800 KB decompressed.
    "empty items": ("raw = b'\\x12\\x00' * 400_000", "decoded size exceeds the budget"),
    # Spans whose name makes them as cheap per byte as the budget allows.
    "spans of one short name": ("raw = ld(0x12, ld(0x12, ld(0x22, b'n' * 24))) * 200_000", None),
    "packed limitation codes": (
        "raw = ld(0x12, ld(0x12, b'\\xca\\x01' + ld(0x4A, ld(0x4A, b'\\x01' * 300_000))[1:]))",
        None,
    ),
    "one-letter events": ("raw = ld(0x12, ld(0x12, ld(0x52, ld(0x0A, b'e')) * 200_000))", None),
}


@pytest.mark.parametrize("case", list(ENVELOPE_CASES))
def test_decode_envelope_py(case):
    setup, error = ENVELOPE_CASES[case]
    check(
        setup + "\nbody = zstd(raw)\nfacts = {'size': len(raw), 'input': len(body)}",
        "codec.decode_envelope_py(body)",
        lambda f: 200 * f["size"] + f["input"] + 16 * MIB,
        error,
    )


def test_decode_envelope_py_trusts_no_declared_size():
    # One zstd frame whose header declares 1 GiB and whose one block holds a byte.
    setup = (
        "body = bytes.fromhex('28b52ffd') + bytes([0xE0]) + (1 << 30).to_bytes(8, 'little') "
        "+ bytes([9, 0, 0]) + b'\\x12'\nfacts = {'input': len(body)}"
    )
    check(setup, "codec.decode_envelope_py(body)", lambda f: 16 * MIB, "zstd decompress failed")


def otlp_request(spans: str) -> str:
    return f"body = ld(0x0A, ld(0x12, b''.join(ld(0x12, s) for s in {spans})))\nfacts = {{'size': len(body)}}"


OTLP_CASES = {
    # 2 MB of empty spans.
    "empty spans": (
        "body = ld(0x0A, ld(0x12, b'\\x12\\x00' * 1_000_000))\nfacts = {'size': len(body)}",
        "decoded size exceeds the budget",
    ),
    "spans of one short name": (otlp_request("[ld(0x2A, b'n' * 20)] * 200_000"), None),
    "distinct attribute keys": (
        otlp_request("[b''.join(ld(0x4A, ld(0x0A, str(i).encode())) for i in range(200_000))]"),
        None,
    ),
    "named and timed events": (otlp_request("[ld(0x5A, b'\\x09' + bytes(8) + ld(0x12, b'e')) * 200_000]"), None),
}


@pytest.mark.parametrize("case", list(OTLP_CASES))
def test_decode_otlp_traces(case):
    setup, error = OTLP_CASES[case]
    check(setup, "codec.decode_otlp_traces(body)", lambda f: 64 * f["size"] + 64 * MIB, error)


# ---------------------------------------------------------------- parsers

HTTP1_LIMITS = (
    "limits = Limits(max_stream_buffer_bytes=1 << 20, max_body_bytes=1 << 20, max_opaque_body_bytes=1 << 18)\n"
)
HTTP1_CASES = {
    "a head that never ends": (
        "parser = protocol.Http1Parser(True, limits)\nfeeds = [b'GET / HTTP/1.1\\r\\nx: '] + [b'a' * 65536] * 64"
    ),
    "a body far over its cap": (
        "parser = protocol.Http1Parser(False, limits)\n"
        "feeds = [b'HTTP/1.1 200 OK\\r\\ncontent-length: 1099511627776\\r\\n\\r\\n'] + [b'a' * 65536] * 512"
    ),
    "one-byte chunks": (
        "parser = protocol.Http1Parser(False, limits)\n"
        "feeds = [b'HTTP/1.1 200 OK\\r\\ntransfer-encoding: chunked\\r\\n\\r\\n'] + [b'1\\r\\na\\r\\n' * 10_000] * 300"
    ),
    "many small messages in one feed": (
        "parser = protocol.Http1Parser(True, limits)\nfeeds = [b'GET / HTTP/1.1\\r\\n\\r\\n' * 100_000]"
    ),
}


@pytest.mark.parametrize("case", list(HTTP1_CASES))
def test_http1_parser(case):
    check(
        HTTP1_LIMITS + HTTP1_CASES[case] + "\nfacts = {'chunk': max(map(len, feeds))}",
        "for data in feeds:\n    parser.feed(data)",
        lambda f: (1 << 20) + (1 << 20) + 32 * f["chunk"],
    )


H2_SETUP = r"""
limits = Limits(max_stream_buffer_bytes=1 << 20, max_streams=4, max_body_bytes=1 << 20, max_opaque_body_bytes=1 << 18)
parser = protocol.Http2Parser(limits)
preface = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0, b"")

def header_block(first, count):
    # One dynamic-table size update to 2**30, then literals with incremental
    # indexing under new names: each one a new table entry.
    update = bytes([0x3F, 0xE1, 0xFF, 0xFF, 0xFF, 0x03])
    entries = b"".join(b"\x40\x08" + b"x%07d" % i + b"\x08" + b"v%07d" % i for i in range(first, first + count))
    return update + entries
"""
H2_CASES = {
    "hpack table growth": (
        "feeds = [(True, preface)] + [(True, h2_frame(1, 5, 2 * i + 1, header_block(i * 500, 500))) for i in range(2600)]"
    ),
    "a body far over its cap": (
        "head = bytes([0x82, 0x87, 0x84, 0x41, 0x01]) + b'h'\n"
        "feeds = [(True, preface + h2_frame(1, 4, 1, head))] + [(True, h2_frame(0, 0, 1, b'a' * 65536))] * 512"
    ),
}


@pytest.mark.parametrize("case", sorted(H2_CASES))
def test_http2_parser(case):
    check(
        H2_SETUP + H2_CASES[case] + "\nfacts = {'chunk': max(len(d) for _, d in feeds)}",
        "for side, data in feeds:\n    parser.feed(side, data)",
        lambda f: 2 * (1 << 20) + 5 * 2 * (1 << 20) + 32 * f["chunk"],
    )


WS_CASES = {
    "a message of many continuation frames": (
        "first = b'\\x01\\x7e\\xff\\xff' + b'a' * 65535\n"
        "more = b'\\x00\\x7e\\xff\\xff' + b'a' * 65535\n"
        "feeds = [first] + [more] * 512"
    ),
    "many empty frames in one feed": ("feeds = [b'\\x89\\x00' * 1_000_000]"),
    "a frame over the bound": ("feeds = [b'\\x82\\x7f' + (1 << 40).to_bytes(8, 'big')] + [b'a' * 65536] * 256"),
}


@pytest.mark.parametrize("case", list(WS_CASES))
def test_ws_parser(case):
    check(
        "parser = protocol.WsParser(Limits(max_ws_frame_bytes=1 << 20, ws_sample_bytes=1 << 16))\n"
        + WS_CASES[case]
        + "\nfacts = {'chunk': max(map(len, feeds))}",
        "for data in feeds:\n    parser.feed(data)",
        lambda f: (1 << 20) + (1 << 16) + 32 * f["chunk"],
    )


JSON_RPC_CASES = {
    "a line that never ends": ("feeds = [b'{\"params\": \"'] + [b'a' * 65536] * 64"),
    "many small messages in one feed": ('feeds = [b\'{"jsonrpc":"2.0","id":1,"result":0}\\n\' * 50_000]'),
    "a line of many small values": (
        'feeds = [b\'{"jsonrpc":"2.0","id":1,"method":"m","params":[\' + b\'0,\' * 500_000 + b\'0]}\\n\']'
    ),
    "a line of nested arrays": (
        "feeds = [b'{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":' + b'[' * 500_000 + b']' * 500_000 + b'}\\n']"
    ),
}


@pytest.mark.parametrize("case", list(JSON_RPC_CASES))
def test_json_rpc_parser(case):
    check(
        "parser = protocol.JsonRpcParser(Limits(max_stream_buffer_bytes=1 << 20))\n"
        + JSON_RPC_CASES[case]
        + "\nfacts = {'chunk': max(map(len, feeds))}",
        "for data in feeds:\n    parser.feed(data)",
        lambda f: (1 << 20) + 32 * f["chunk"],
    )


def aws_event(payload_size: int) -> str:
    """Setup code for one AWS event-stream message of `payload_size` bytes."""
    return (
        "import zlib\n"
        f"data = b'x' * {payload_size}\n"
        "prelude = struct.pack('>II', 16 + len(data), 0)\n"
        "message = prelude + struct.pack('>I', zlib.crc32(prelude)) + data\n"
        "message += struct.pack('>I', zlib.crc32(message))\n"
    )


AWS_EVENT_STREAM_CASES = {
    # A message of 64 MiB declared and sent in 64 KiB feeds: refused at the prelude, nothing held.
    "a message past the bound": aws_event(0)
    + "prelude = struct.pack('>II', 64 << 20, 0)\n"
    + "feeds = [prelude + struct.pack('>I', zlib.crc32(prelude))] + [b'x' * 65536] * 1024",
    # Just under the bound, fed in 64 KiB pieces: held until complete.
    "a message just under the bound": aws_event((1 << 20) - 64)
    + "feeds = [message[i : i + 65536] for i in range(0, len(message), 65536)]",
    "many small messages in one feed": aws_event(16) + "feeds = [message * 50_000]",
}


@pytest.mark.parametrize("case", list(AWS_EVENT_STREAM_CASES))
def test_aws_event_stream_parser(case):
    check(
        "parser = protocol.AwsEventStreamParser(Limits(max_stream_buffer_bytes=1 << 20))\n"
        + AWS_EVENT_STREAM_CASES[case]
        + "\nfacts = {'chunk': max(map(len, feeds))}",
        "for data in feeds:\n    parser.feed(data)",
        lambda f: (1 << 20) + 32 * f["chunk"],
    )


def test_parse_grpc_frames():
    check(
        "body = bytes(5) * 400_000\nfacts = {'size': len(body)}",
        "frames = protocol.parse_grpc_frames(body)",
        lambda f: 32 * f["size"],
    )


CLAUDE_CASES = {
    "many content blocks": (
        False,
        'line = b\'{"type":"assistant","message":{"content":[\' '
        '+ b\',\'.join([b\'{"type":"tool_use","id":"t","name":"n","input":{}}\'] * 50_000) '
        "+ b']}}'",
    ),
    "nested arrays": (True, "line = b'{\"type\":\"user\",\"message\":' + b'[' * 500_000 + b']' * 500_000 + b'}'"),
}


@pytest.mark.parametrize("case", list(CLAUDE_CASES))
def test_parse_claude_stream_line(case):
    outbound, setup = CLAUDE_CASES[case]
    check(
        setup + "\nfacts = {'size': len(line)}",
        f"event = protocol.parse_claude_stream_line(line, {outbound})",
        lambda f: 32 * f["size"],
    )


SEMANTICS_CASES = {
    "a gzip bomb": (
        "api.openai.com",
        "resp = gzip.compress(bytes(64 << 20), 1)\nreq = b'{}'\npath = '/v1/chat/completions'",
    ),
    "a stream of many choices": (
        "api.openai.com",
        'resp = b\'\'.join(b\'data: {"choices":[{"index":%d,"delta":{"content":"a"}}]}\\n\\n\' % i '
        "for i in range(50_000))\nreq = b'{\"stream\":true}'\npath = '/v1/chat/completions'",
    ),
    "a stream of many content blocks": (
        "api.anthropic.com",
        'resp = b\'\'.join(b\'event: content_block_start\\ndata: {"type":"content_block_start","index":%d,\''
        'b\'"content_block":{"type":"text","text":""}}\\n\\n\' % i for i in range(50_000))\n'
        "req = b'{\"stream\":true}'\npath = '/v1/messages'",
    ),
    "a Gemini array of many candidates": (
        "generativelanguage.googleapis.com",
        'resp = b\'[\' + b\',\'.join(b\'{"candidates":[{"index":%d,"content":{"parts":[{"text":"a"}]}}]}\' % i '
        "for i in range(50_000)) + b']'\nreq = b'{}'\npath = '/v1beta/models/g:streamGenerateContent'",
    ),
    "an Ollama stream of many tool calls": (
        "localhost:11434",
        'resp = b\'\'.join(b\'{"message":{"role":"assistant","content":"","tool_calls":[{"function":'
        '{"name":"f","arguments":{}}}]},"done":false}\\n\' for i in range(50_000))'
        "\nreq = b'{}'\npath = '/api/chat'",
    ),
    "a ConverseStream of many content blocks": (
        "bedrock-runtime.us-east-1.amazonaws.com",
        "import zlib\n"
        "def event(name, payload):\n"
        "    header = b'\\x0b:event-type\\x07' + struct.pack('>H', len(name)) + name\n"
        "    header += b'\\x0d:message-type\\x07\\x00\\x05event'\n"
        "    prelude = struct.pack('>II', 16 + len(header) + len(payload), len(header))\n"
        "    message = prelude + struct.pack('>I', zlib.crc32(prelude)) + header + payload\n"
        "    return message + struct.pack('>I', zlib.crc32(message))\n"
        'resp = b\'\'.join(event(b\'contentBlockDelta\', b\'{"contentBlockIndex":%d,"delta":{"text":"a"}}\' % i) '
        "for i in range(50_000))\nreq = b'{}'\npath = '/model/m/converse-stream'",
    ),
}


@pytest.mark.parametrize("case", list(SEMANTICS_CASES))
def test_parse_llm_semantics(case):
    host, setup = SEMANTICS_CASES[case]
    check(
        setup + "\nlimits = Limits(max_decoded_bytes=1 << 20)\nfacts = {'size': len(req) + len(resp)}",
        f"record = protocol.parse_llm_semantics({host!r}, path, req, resp, limits)",
        lambda f: (1 << 20) + 32 * f["size"],
    )


HTTP1_CONNECTION_CASES = {
    "pipelined requests that are never answered": "feeds = [(True, b'GET / HTTP/1.1\\r\\n\\r\\n' * 100_000)]",
    "answers with no request to pair": (
        "feeds = [(False, b'HTTP/1.1 200 OK\\r\\ncontent-length: 65536\\r\\n\\r\\n' + b'a' * 65536)] * 256"
    ),
    "large bodies waiting for their other half": (
        "feeds = [(True, b'POST / HTTP/1.1\\r\\ncontent-length: 1048576\\r\\ncontent-type: text/plain\\r\\n\\r\\n'"
        " + b'a' * (1 << 20))] * 32"
    ),
    "an upgrade whose bytes are never taken": (
        "feeds = [(True, b'GET / HTTP/1.1\\r\\nupgrade: websocket\\r\\nconnection: upgrade\\r\\n\\r\\n'),"
        " (False, b'HTTP/1.1 101 Switching Protocols\\r\\nupgrade: websocket\\r\\n\\r\\n')]"
        " + [(side, b'a' * 65536) for side in (True, False)] * 256"
    ),
}


@pytest.mark.parametrize("case", list(HTTP1_CONNECTION_CASES))
def test_http1_connection(case):
    # Per direction: unread bytes, a head and a body; for the connection: the
    # messages waiting for their other half, plus the one that passes the bound.
    check(
        HTTP1_LIMITS
        + "connection = protocol.Http1Connection(limits)\n"
        + HTTP1_CONNECTION_CASES[case]
        + "\nfacts = {'chunk': max(len(d) for _, d in feeds)}",
        "for side, data in feeds:\n    connection.feed(side, data)",
        lambda f: 2 * 3 * (1 << 20) + 4 * (1 << 20) + 32 * f["chunk"],
    )


WS_DEFLATE_SETUP = r"""
import zlib

def compressed_frame(payload, first=True, fin=True):
    deflater = zlib.compressobj(9, zlib.DEFLATED, -15)
    data = deflater.compress(payload) + deflater.flush(zlib.Z_SYNC_FLUSH)
    data = data[:-4] if fin else data
    head = (0x80 if fin else 0) | (0x40 | 0x2 if first else 0)
    size = len(data)
    length = bytes([size]) if size < 126 else bytes([126]) + size.to_bytes(2, "big") if size < 65536 \
        else bytes([127]) + size.to_bytes(8, "big")
    return bytes([head]) + length + data

parser = protocol.WsParser(Limits(max_ws_frame_bytes=1 << 20, ws_sample_bytes=1 << 16),
                           deflate="permessage-deflate", from_client=False)
"""
WS_DEFLATE_CASES = {
    # Each frame inflates to 64 MiB of zeros: a bomb under context takeover.
    "frames that inflate far past the sample": "feeds = [compressed_frame(bytes(64 << 20))] * 4",
    "many small compressed messages in one feed": "feeds = [compressed_frame(b'{\"a\": 1}') * 100_000]",
}


@pytest.mark.parametrize("case", list(WS_DEFLATE_CASES))
def test_ws_parser_with_deflate(case):
    check(
        WS_DEFLATE_SETUP + WS_DEFLATE_CASES[case] + "\nfacts = {'chunk': max(map(len, feeds))}",
        "for data in feeds:\n    parser.feed(data)",
        lambda f: (1 << 20) + 2 * (1 << 16) + 104 * 1024 + 32 * f["chunk"],
    )
