"""JsonRpcParser on newline-delimited MCP sessions, checked against Python's json module."""

from __future__ import annotations

import json
from typing import Any

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from velmor_sdk._velmor_native import Limits
from velmor_sdk._velmor_native.protocol import JsonRpcMessage, JsonRpcParser


def compact(value: Any) -> bytes:
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def expected_message(line: bytes) -> tuple | None:
    """What one line should yield, worked out with the json module."""
    try:
        value = json.loads(line)
    except ValueError:
        return None
    if not isinstance(value, dict):
        return None
    raw_id = value.get("id")
    if isinstance(raw_id, str):
        msg_id = raw_id
    elif isinstance(raw_id, (int, float)) and not isinstance(raw_id, bool):
        msg_id = json.dumps(raw_id)
    else:
        msg_id = None
    method = value.get("method") if isinstance(value.get("method"), str) else None
    members = [compact(value[k]) if k in value else None for k in ("params", "result", "error")]
    if method is not None:
        kind = "request" if msg_id is not None else "notification"
    elif "result" in value or "error" in value:
        kind = "response"
    else:
        return None
    return (kind, msg_id, method, *members)


def facts(messages: list[JsonRpcMessage]) -> list[tuple]:
    return [(m.kind, m.id, m.method, m.params, m.result, m.error) for m in messages]


def feed_all(parser: JsonRpcParser, chunks: list[bytes]) -> list[JsonRpcMessage]:
    out: list[JsonRpcMessage] = []
    for chunk in chunks:
        out += parser.feed(chunk)
    return out


TOOL_SCHEMA = {
    "type": "object",
    "properties": {"path": {"type": "string", "description": "Fichier à lire"}, "limit": {"type": "integer"}},
    "required": ["path"],
}

CLIENT_TO_SERVER = [
    {
        "jsonrpc": "2.0",
        "id": 0,
        "method": "initialize",
        "params": {
            "protocolVersion": "2025-06-18",
            "capabilities": {"roots": {"listChanged": True}, "sampling": {}},
            "clientInfo": {"name": "agent-host", "version": "1.4.2"},
        },
    },
    {"jsonrpc": "2.0", "method": "notifications/initialized"},
    {"jsonrpc": "2.0", "id": 1, "method": "tools/list", "params": {}},
    {
        "jsonrpc": "2.0",
        "id": "call-7",
        "method": "tools/call",
        "params": {
            "name": "read_file",
            "arguments": {"path": "/tmp/ré sumé.txt", "limit": 20},
            "_meta": {"progressToken": 7},
        },
    },
    {"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": "call-7", "reason": "user"}},
    {"jsonrpc": "2.0", "id": 3, "method": "resources/read", "params": {"uri": "file:///srv/log.txt"}},
    {"jsonrpc": "2.0", "id": 9, "result": {}},  # the client answering a server ping
]

SERVER_TO_CLIENT = [
    {
        "jsonrpc": "2.0",
        "id": 0,
        "result": {
            "protocolVersion": "2025-06-18",
            "capabilities": {"tools": {"listChanged": True}, "logging": {}},
            "serverInfo": {"name": "files", "version": "0.3.0"},
            "instructions": "Lit des fichiers \u2014 avec soin.",
        },
    },
    {
        "jsonrpc": "2.0",
        "id": 1,
        "result": {
            "tools": [
                {"name": "read_file", "description": "Read a file", "inputSchema": TOOL_SCHEMA},
                {"name": "list_dir", "description": "List a directory", "inputSchema": {"type": "object"}},
            ]
        },
    },
    {"jsonrpc": "2.0", "method": "notifications/progress", "params": {"progressToken": 7, "progress": 0.5, "total": 1}},
    {
        "jsonrpc": "2.0",
        "method": "notifications/message",
        "params": {"level": "warning", "logger": "fs", "data": {"msg": "slow disk", "latency_ms": 812}},
    },
    {
        "jsonrpc": "2.0",
        "id": "call-7",
        "result": {"content": [{"type": "text", "text": 'line 1\nline 2\t"quoted" \\ end'}], "isError": False},
    },
    {
        "jsonrpc": "2.0",
        "id": 3,
        "error": {"code": -32002, "message": "Resource not found", "data": {"uri": "file:///srv/log.txt"}},
    },
    {"jsonrpc": "2.0", "id": 9, "method": "ping"},
    {"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "Parse error"}},
]


def session_bytes(messages: list[dict], *, crlf: bool = False) -> bytes:
    end = b"\r\n" if crlf else b"\n"
    lines = []
    for i, message in enumerate(messages):
        # Writers differ: compact or spaced, escaped or raw non-ASCII.
        text = json.dumps(message, ensure_ascii=i % 2 == 0, separators=(",", ":") if i % 3 else (", ", ": "))
        lines.append(text.encode())
    return end.join(lines) + end


@pytest.mark.parametrize("messages", [CLIENT_TO_SERVER, SERVER_TO_CLIENT], ids=["client", "server"])
@pytest.mark.parametrize("crlf", [False, True], ids=["lf", "crlf"])
def test_mcp_session_matches_json_module(messages: list[dict], crlf: bool) -> None:
    data = session_bytes(messages, crlf=crlf)
    expected = [expected_message(line) for line in data.splitlines()]
    assert None not in expected
    parser = JsonRpcParser()
    assert facts(parser.feed(data)) == expected
    assert parser.buffered_len() == 0 and parser.disabled_reason() is None


def test_mcp_session_split_at_every_byte() -> None:
    data = session_bytes(SERVER_TO_CLIENT)
    expected = [expected_message(line) for line in data.splitlines()]
    for cut in range(len(data) + 1):
        parser = JsonRpcParser()
        head = parser.feed(data[:cut])
        # A message arrives with the feed that delivers its line feed.
        assert len(head) == data[:cut].count(b"\n")
        assert parser.buffered_len() == cut - (data[:cut].rfind(b"\n") + 1)
        assert facts(head + parser.feed(data[cut:])) == expected, cut


def test_one_byte_at_a_time() -> None:
    data = session_bytes(CLIENT_TO_SERVER, crlf=True)
    parser = JsonRpcParser()
    got = feed_all(parser, [data[i : i + 1] for i in range(len(data))])
    assert facts(got) == [expected_message(line) for line in data.splitlines()]


json_leaf = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(min_value=-(2**63), max_value=2**64 - 1),
    st.text(max_size=20),
)
json_value = st.recursive(
    json_leaf,
    lambda inner: st.one_of(st.lists(inner, max_size=4), st.dictionaries(st.text(max_size=6), inner, max_size=4)),
    max_leaves=20,
)


@settings(max_examples=150, deadline=None)
@given(
    objects=st.lists(
        st.fixed_dictionaries(
            {},
            optional={
                "jsonrpc": st.just("2.0"),
                "id": st.one_of(
                    st.none(), st.integers(min_value=-(2**63), max_value=2**64 - 1), st.text(max_size=8), st.booleans()
                ),
                "method": st.one_of(st.text(max_size=10), st.integers()),
                "params": json_value,
                "result": json_value,
                "error": json_value,
            },
        ),
        max_size=6,
    ),
    cuts=st.lists(st.integers(min_value=0, max_value=10_000), max_size=6),
)
def test_random_messages_any_chunking(objects: list[dict], cuts: list[int]) -> None:
    data = b"".join(json.dumps(o, ensure_ascii=False).encode() + b"\n" for o in objects)
    expected = [e for e in (expected_message(line) for line in data.splitlines()) if e is not None]
    bounds = sorted({c % (len(data) + 1) for c in cuts} | {0, len(data)})
    got = feed_all(JsonRpcParser(), [data[a:b] for a, b in zip(bounds, bounds[1:])])
    assert facts(got) == expected


@pytest.mark.parametrize(
    ("line", "expected"),
    [
        (
            b'{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"z":[1,{"b":2,"a":1}],"a":"x"}}',
            ("request", "1", "tools/call", b'{"a":"x","z":[1,{"a":1,"b":2}]}', None, None),
        ),
        (
            b'{"jsonrpc":"2.0","method":"tools/call","params":{"z":1,"a":2}}',
            ("notification", None, "tools/call", b'{"a":2,"z":1}', None, None),
        ),
        (b'{"jsonrpc":"2.0","id":"abc","result":{"ok":true}}', ("response", "abc", None, None, b'{"ok":true}', None)),
        (
            b'{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}}',
            ("response", None, None, None, None, b'{"code":-32600,"message":"Invalid Request"}'),
        ),
        (b'{"id":2,"result":null}', ("response", "2", None, None, b"null", None)),
        (b'{"id":2,"method":"m","params":null}', ("request", "2", "m", b"null", None, None)),
        (b'{"method":5,"result":[]}', ("response", None, None, None, b"[]", None)),
        (b'{"id":true,"method":"m"}', ("notification", None, "m", None, None, None)),
        (b'{"id":{"n":1},"method":"m"}', ("notification", None, "m", None, None, None)),
        (b'{"id":18446744073709551615,"method":"m"}', ("request", "18446744073709551615", "m", None, None, None)),
        (b'{"id":-9223372036854775808,"method":"m"}', ("request", "-9223372036854775808", "m", None, None, None)),
        (b'{"id":1,"id":"second","method":"a","method":"b"}', ("request", "second", "b", None, None, None)),
        (b'  {"id":"x","method":"m"}  \t', ("request", "x", "m", None, None, None)),
        (
            b'{"id":1,"result":"caf\\u00e9 \\ud83d\\ude00 \\u0001"}',
            ("response", "1", None, None, '"café \U0001f600 \\u0001"'.encode(), None),
        ),
        (
            b'{"id":1,"result":{"":0,"\xc3\xa9":1,"z":2,"Z":3}}',
            ("response", "1", None, None, '{"":0,"Z":3,"z":2,"é":1}'.encode(), None),
        ),
    ],
    ids=[
        "request",
        "notification",
        "response",
        "null-id-error",
        "null-result",
        "null-params",
        "numeric-method",
        "bool-id",
        "object-id",
        "u64-id",
        "i64-min-id",
        "repeated-keys",
        "surrounding-space",
        "escapes",
        "key-byte-order",
    ],
)
def test_message_fields(line: bytes, expected: tuple) -> None:
    assert facts(JsonRpcParser().feed(line + b"\n")) == [expected]


@pytest.mark.parametrize("line", [b'{"id":1.5,"result":0.1}', b'{"id":1e3,"result":[1.0,-2.5e-7,1e300]}'])
def test_non_integer_numbers_read_back_to_the_same_value(line: bytes) -> None:
    (message,) = JsonRpcParser().feed(line + b"\n")
    source = json.loads(line)
    assert float(message.id) == source["id"]
    assert json.loads(message.result) == source["result"]
    assert b" " not in message.result


@pytest.mark.parametrize(
    "bad",
    [
        b'[{"jsonrpc":"2.0","id":1,"method":"batch"}]',
        b"42",
        b'"text"',
        b"null",
        b'{"id":1,"method":"unterminated"',
        b'{"jsonrpc":"2.0","id":1}',
        b'{"id":1,"method":"m"} trailing',
        b'{"id":1,"method":"m",}',
        b'{"id":1,"method":"\xff\xfe"}',
        b"   ",
        b"\r",
        b"[" * 100_000,
        b'{"a":' * 100_000,
        b"Content-Length: 52",
    ],
    ids=[
        "batch",
        "number",
        "string",
        "null",
        "truncated",
        "no-method-result-error",
        "trailing-garbage",
        "trailing-comma",
        "invalid-utf8",
        "spaces",
        "bare-cr",
        "deep-array",
        "deep-object",
        "lsp-header",
    ],
)
def test_lines_that_are_not_messages_are_skipped(bad: bytes) -> None:
    # A short next line leaves the bad one at the end of the chunk; a long one
    # lets it be parsed where it lies, with the next line's bytes after it.
    for params in (None, {"text": "}]" * 64}):
        parser = JsonRpcParser()
        good = compact({"jsonrpc": "2.0", "method": "after", **({"params": params} if params else {})}) + b"\n"
        expected = ("notification", None, "after", None if params is None else compact(params), None, None)
        assert facts(parser.feed(bad + b"\n" + good)) == [expected]
        assert parser.disabled_reason() is None


def test_blank_lines_and_crlf() -> None:
    data = b'\n\r\n{"id":1,"method":"a"}\r\n\r\n\n{"id":2,"result":1}\n'
    assert [m.id for m in JsonRpcParser().feed(data)] == ["1", "2"]


@pytest.mark.parametrize(
    ("chunks", "disabled"),
    [
        ([b"x" * 11], True),
        ([b"x" * 10], False),
        ([b"x" * 10 + b"\n"], False),
        ([b"x" * 6, b"y" * 5], True),
        ([b"x" * 6, b"y" * 4], False),
        ([b'{"id":1,', b'"method":"long-enough"}\n'], False),  # a completed line may exceed the bound
        ([b'{"id":1}\n' + b"x" * 11], True),
    ],
)
def test_stream_buffer_bound(chunks: list[bytes], disabled: bool) -> None:
    parser = JsonRpcParser(Limits(max_stream_buffer_bytes=10))
    feed_all(parser, chunks)
    assert parser.disabled_reason() == ("stream_buffer_exceeded" if disabled else None)
    if disabled:
        assert parser.buffered_len() == 0
        assert parser.feed(b'\n{"id":1,"method":"m"}\n') == []
        assert parser.disabled_reason() == "stream_buffer_exceeded"


def test_messages_completed_before_the_latch_are_returned() -> None:
    parser = JsonRpcParser(Limits(max_stream_buffer_bytes=10))
    got = parser.feed(b'{"id":1,"method":"first"}\n' + b"z" * 20)
    assert [m.method for m in got] == ["first"] and parser.disabled_reason() == "stream_buffer_exceeded"


def test_buffered_len_counts_held_bytes() -> None:
    parser = JsonRpcParser()
    line = b'{"jsonrpc":"2.0","id":5,"method":"tools/list"}\n'
    assert parser.feed(line[:10]) == [] and parser.buffered_len() == 10
    assert parser.feed(line[10:30]) == [] and parser.buffered_len() == 30
    assert [m.id for m in parser.feed(line[30:] + b'{"id"')] == ["5"]
    assert parser.buffered_len() == 5


def test_python_surface() -> None:
    assert JsonRpcParser.__text_signature__ == "(limits=None)"
    assert JsonRpcParser.disabled_reason.__doc__.endswith(
        "Why the parser latched off, if it did. `None` while the stream is\nstill parsing normally."
    )
    assert JsonRpcParser.buffered_len.__doc__.endswith("Bytes currently held awaiting a newline.")
    with pytest.raises(TypeError, match="No constructor defined for JsonRpcMessage"):
        JsonRpcMessage()
    (message,) = JsonRpcParser(limits=Limits()).feed(b'{"id":7,"method":"m","params":[1]}\n')
    assert message.params == b"[1]" and message.params is not None
    with pytest.raises(AttributeError):
        message.kind = "response"  # type: ignore[misc]
    for bad in (bytearray(b"\n"), "text\n", memoryview(b"\n")):
        with pytest.raises(TypeError, match="argument 'data'"):
            JsonRpcParser().feed(bad)  # type: ignore[arg-type]
    with pytest.raises(TypeError, match="argument 'limits'"):
        JsonRpcParser(limits={})  # type: ignore[arg-type]
