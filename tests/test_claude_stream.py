"""parse_claude_stream_line on agent CLI stream-json sessions."""

from __future__ import annotations

import json
from typing import Any

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from velmor_sdk._velmor_native.protocol import ClaudeStreamEvent, parse_claude_stream_line

FIELDS = [
    "kind",
    "session_id",
    "model",
    "message_id",
    "stop_reason",
    "tool_result_id",
    "parent_tool_use_id",
    "subtype",
    "task_id",
    "task_status",
    "task_tool_use_id",
    "content_json",
    "tool_uses",
    "input_tokens",
    "output_tokens",
    "cache_read_tokens",
    "cache_creation_tokens",
    "num_turns",
    "total_cost_usd",
    "duration_ms",
    "duration_api_ms",
    "is_error",
]
EMPTY = {name: None for name in FIELDS} | {"tool_uses": [], "is_error": False}

SESSION = "2b6f0d1e-7c55-4c3a-9a51-0f3e8d1c9b42"
MODEL = "claude-sonnet-4-5-20250929"


def compact(value: Any) -> bytes:
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def line(obj: Any) -> bytes:
    return json.dumps(obj).encode() + b"\n"


def as_dict(event: ClaudeStreamEvent | None) -> dict[str, Any] | None:
    return None if event is None else {name: getattr(event, name) for name in FIELDS}


PROMPT = {
    "type": "user",
    "message": {"role": "user", "content": [{"type": "text", "text": "List the files, s'il te plaît"}]},
    "session_id": "default",
    "parent_tool_use_id": None,
}

ASSISTANT_CONTENT = [
    {"type": "text", "text": "I'll list the files first."},
    {
        "type": "tool_use",
        "id": "toolu_01A",
        "name": "Bash",
        "input": {"description": "List files", "command": "ls -la"},
    },
    {"type": "tool_use", "id": "toolu_01B", "input": {"command": "pwd"}},  # no name: skipped
    {"type": "tool_use", "id": "toolu_01C", "name": "TodoRead"},  # no input: empty bytes
]

# One CLI run as the host reads it (inbound) and writes it (outbound), with what each line yields.
CLI_SESSION: list[tuple[bool, dict, dict | None]] = [
    (True, PROMPT, {"kind": "user_prompt", "session_id": "default", "content_json": compact(PROMPT["message"])}),
    (
        False,
        {
            "type": "system",
            "subtype": "init",
            "cwd": "/home/dev/repo",
            "session_id": SESSION,
            "tools": ["Bash", "Read", "Task"],
            "mcp_servers": [{"name": "files", "status": "connected"}],
            "model": MODEL,
            "permissionMode": "default",
            "apiKeySource": "none",
        },
        {"kind": "session_init", "session_id": SESSION, "model": MODEL},
    ),
    (
        False,
        {
            "type": "stream_event",
            "session_id": SESSION,
            "parent_tool_use_id": None,
            "uuid": "e1",
            "event": {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "I'll"}},
        },
        {"kind": "stream_delta", "session_id": SESSION},
    ),
    (
        False,
        {
            "type": "assistant",
            "message": {
                "id": "msg_01XyZ",
                "type": "message",
                "role": "assistant",
                "model": MODEL,
                "content": ASSISTANT_CONTENT,
                "stop_reason": "tool_use",
                "stop_sequence": None,
                "usage": {
                    "input_tokens": 4,
                    "cache_creation_input_tokens": 1520,
                    "cache_read_input_tokens": 13044,
                    "output_tokens": 85,
                    "service_tier": "standard",
                },
            },
            "parent_tool_use_id": None,
            "session_id": SESSION,
        },
        {
            "kind": "assistant_turn",
            "session_id": SESSION,
            "model": MODEL,
            "message_id": "msg_01XyZ",
            "stop_reason": "tool_use",
            "content_json": compact(ASSISTANT_CONTENT),
            "tool_uses": [
                ("toolu_01A", "Bash", b'{"command":"ls -la","description":"List files"}'),
                ("toolu_01C", "TodoRead", b""),
            ],
            "input_tokens": 4,
            "output_tokens": 85,
            "cache_read_tokens": 13044,
            "cache_creation_tokens": 1520,
        },
    ),
    (
        False,
        {
            "type": "user",
            "message": {
                "role": "user",
                "content": [
                    {
                        "tool_use_id": "toolu_01A",
                        "type": "tool_result",
                        "content": "total 8\ndrwxr-xr-x  README.md\n",
                        "is_error": False,
                    }
                ],
            },
            "parent_tool_use_id": None,
            "session_id": SESSION,
        },
        "tool_result:toolu_01A",
    ),
    (
        False,
        {
            "type": "system",
            "subtype": "task_started",
            "task_id": "task_9",
            "status": "running",
            "tool_use_id": "toolu_02T",
            "session_id": SESSION,
            "description": "Search the codebase",
        },
        {
            "kind": "task_lifecycle",
            "session_id": SESSION,
            "subtype": "task_started",
            "task_id": "task_9",
            "task_status": "running",
            "task_tool_use_id": "toolu_02T",
        },
    ),
    (
        False,
        {
            "type": "assistant",
            "parent_tool_use_id": "toolu_02T",
            "message": {
                "id": "msg_sub",
                "model": "claude-haiku-4-5",
                "session_id": "sub-session",
                "content": [
                    {"type": "tool_use", "id": "toolu_03", "name": "Grep", "input": {"pattern": "TODO", "path": "src"}}
                ],
                "stop_reason": None,
            },
        },
        {
            "kind": "assistant_turn",
            "session_id": "sub-session",
            "parent_tool_use_id": "toolu_02T",
            "model": "claude-haiku-4-5",
            "message_id": "msg_sub",
            "content_json": b'[{"id":"toolu_03","input":{"path":"src","pattern":"TODO"},"name":"Grep","type":"tool_use"}]',
            "tool_uses": [("toolu_03", "Grep", b'{"path":"src","pattern":"TODO"}')],
        },
    ),
    (
        False,
        {
            "type": "user",
            "parent_tool_use_id": "toolu_02T",
            "session_id": SESSION,
            "message": {
                "role": "user",
                "content": [
                    {
                        "type": "tool_result",
                        "tool_use_id": "toolu_03",
                        "is_error": True,
                        "content": "<tool_use_error>path not found</tool_use_error>",
                    }
                ],
            },
        },
        "tool_result:toolu_03",
    ),
    (
        False,
        {
            "type": "system",
            "subtype": "task_notification",
            "task_id": "task_9",
            "status": "completed",
            "session_id": SESSION,
        },
        {
            "kind": "task_lifecycle",
            "session_id": SESSION,
            "subtype": "task_notification",
            "task_id": "task_9",
            "task_status": "completed",
        },
    ),
    (False, {"type": "system", "subtype": "compact_boundary", "session_id": SESSION}, None),
    (
        False,
        {
            "type": "result",
            "subtype": "success",
            "is_error": False,
            "duration_ms": 12034,
            "duration_api_ms": 9800,
            "num_turns": 3,
            "result": "Done.",
            "session_id": SESSION,
            "total_cost_usd": 0.0421837,
            "usage": {"input_tokens": 10},
            "permission_denials": [],
        },
        {
            "kind": "session_result",
            "session_id": SESSION,
            "subtype": "success",
            "num_turns": 3,
            "total_cost_usd": 0.0421837,
            "duration_ms": 12034,
            "duration_api_ms": 9800,
        },
    ),
]


def expected_for(obj: dict, expected: dict | str | None) -> dict | None:
    if expected is None:
        return None
    if isinstance(expected, str):  # an inbound tool result: its id, flag and whole message
        block = next(b for b in obj["message"]["content"] if b.get("type") == "tool_result")
        expected = {
            "kind": "tool_result",
            "tool_result_id": expected.split(":")[1],
            "is_error": block["is_error"],
            "session_id": obj["session_id"],
            "parent_tool_use_id": obj["parent_tool_use_id"],
            "content_json": compact(obj["message"]),
        }
    return EMPTY | expected


@pytest.mark.parametrize(
    ("outbound", "obj", "expected"), CLI_SESSION, ids=[f"{i}-{o['type']}" for i, (_, o, _) in enumerate(CLI_SESSION)]
)
def test_cli_session_lines(outbound: bool, obj: dict, expected: dict | str | None) -> None:
    assert as_dict(parse_claude_stream_line(line(obj), outbound)) == expected_for(obj, expected)
    # Writers may escape non-ASCII or not, and may omit the line end.
    raw = json.dumps(obj, ensure_ascii=False).encode()
    assert as_dict(parse_claude_stream_line(raw, outbound)) == expected_for(obj, expected)


def test_inbound_user_lines_without_a_tool_result() -> None:
    assert parse_claude_stream_line(line(PROMPT), False) is None
    # The same line written to the agent is a prompt.
    assert parse_claude_stream_line(line(PROMPT), True).kind == "user_prompt"  # type: ignore[union-attr]


@pytest.mark.parametrize(
    ("obj", "outbound"),
    [
        ({"type": "assistant", "message": {"content": []}}, True),  # outbound: only user lines
        ({"type": "result"}, True),
        ({"type": "system", "session_id": "s"}, False),  # no subtype
        ({"type": "system", "subtype": 3}, False),
        ({"type": "system", "subtype": "INIT"}, False),  # case-sensitive
        ({"type": "assistant", "session_id": "s"}, False),  # no message
        ({"type": "user", "message": {"content": "plain text"}}, False),
        (
            {
                "type": "user",
                "message": {
                    "content": [
                        {"type": "tool_result", "content": "no id"},
                        {"type": "tool_result", "tool_use_id": "later"},
                    ]
                },
            },
            False,
        ),
        ({"type": "user", "message": {"content": [{"type": "tool_result", "tool_use_id": 7}]}}, False),
        ({"type": "user"}, False),
        ({"type": "control_request", "request": {}}, False),
        ({"type": ["assistant"]}, False),
        ({"subtype": "init"}, False),
    ],
)
def test_lines_without_an_event(obj: dict, outbound: bool) -> None:
    assert parse_claude_stream_line(line(obj), outbound) is None


@pytest.mark.parametrize(
    "raw",
    [
        b"",
        b"\n",
        b"not json",
        b'{"type":"result"',
        b'[{"type":"result"}]',
        b'"result"',
        b"null",
        b'{"type":"result"} {"type":"result"}',
        b'{"type":"res\xffult"}',
        b"[" * 50_000,
    ],
)
def test_malformed_lines(raw: bytes) -> None:
    assert parse_claude_stream_line(raw, False) is None
    assert parse_claude_stream_line(raw, True) is None


@pytest.mark.parametrize(
    ("members", "expected"),
    [
        ({"total_cost_usd": 2, "num_turns": 2.0}, {"total_cost_usd": 2.0, "num_turns": None}),
        ({"total_cost_usd": "0.1", "num_turns": "3", "duration_ms": True}, {}),
        (
            {"duration_ms": 9223372036854775807, "duration_api_ms": 9223372036854775808},
            {"duration_ms": 9223372036854775807},
        ),
        ({"num_turns": -1, "total_cost_usd": 1e-9}, {"num_turns": -1, "total_cost_usd": 1e-9}),
        ({"is_error": True, "subtype": "error_max_turns"}, {"is_error": True, "subtype": "error_max_turns"}),
        ({"is_error": "true", "subtype": None}, {}),
    ],
)
def test_result_member_types(members: dict, expected: dict) -> None:
    event = parse_claude_stream_line(line({"type": "result", **members}), False)
    got = as_dict(event)
    assert got == EMPTY | {"kind": "session_result"} | expected
    if "total_cost_usd" in expected:
        assert type(got["total_cost_usd"]) is float  # type: ignore[index]


@pytest.mark.parametrize(
    ("message", "expected"),
    [
        ({"usage": {"input_tokens": 1.5, "output_tokens": 7}}, {"output_tokens": 7}),
        ({"usage": None}, {}),
        ({}, {}),
        ({"content": "just text", "session_id": 5}, {"content_json": b'"just text"'}),
        (
            {"content": [{"type": "tool_use", "id": "a", "name": "n", "input": None}, "junk", 3]},
            {
                "content_json": b'[{"id":"a","input":null,"name":"n","type":"tool_use"},"junk",3]',
                "tool_uses": [("a", "n", b"null")],
            },
        ),
    ],
)
def test_assistant_member_types(message: dict, expected: dict) -> None:
    got = as_dict(parse_claude_stream_line(line({"type": "assistant", "message": message}), False))
    assert got == EMPTY | {"kind": "assistant_turn"} | expected


def test_assistant_message_that_is_not_an_object() -> None:
    got = as_dict(parse_claude_stream_line(b'{"type":"assistant","message":null,"session_id":"s"}', False))
    assert got == EMPTY | {"kind": "assistant_turn", "session_id": "s"}


def test_top_level_session_id_wins() -> None:
    obj = {"type": "assistant", "session_id": "top", "message": {"session_id": "inner"}}
    assert parse_claude_stream_line(line(obj), False).session_id == "top"  # type: ignore[union-attr]


json_leaf = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(min_value=-(2**63), max_value=2**64 - 1),
    st.floats(allow_nan=False, allow_infinity=False),
    st.text(max_size=8),
)
json_any = st.recursive(
    json_leaf,
    lambda inner: st.one_of(
        st.lists(inner, max_size=3),
        st.dictionaries(
            st.sampled_from(
                [
                    "type",
                    "id",
                    "name",
                    "input",
                    "content",
                    "usage",
                    "input_tokens",
                    "session_id",
                    "tool_use_id",
                    "is_error",
                    "subtype",
                    "message",
                ]
            ),
            inner,
            max_size=4,
        ),
    ),
    max_leaves=12,
)


@settings(max_examples=300, deadline=None)
@given(
    obj=st.fixed_dictionaries(
        {"type": st.sampled_from(["system", "assistant", "user", "result", "stream_event", "other"])},
        optional={
            "subtype": st.sampled_from(["init", "task_started", "task_updated", "task_progress", "x"]),
            "message": json_any,
            "session_id": json_any,
            "parent_tool_use_id": json_any,
            "num_turns": json_any,
            "total_cost_usd": json_any,
            "is_error": json_any,
            "model": json_any,
        },
    ),
    outbound=st.booleans(),
)
def test_arbitrary_shapes_never_raise(obj: dict, outbound: bool) -> None:
    event = parse_claude_stream_line(json.dumps(obj).encode(), outbound)
    if event is None:
        return
    got = as_dict(event)
    assert got is not None
    for name in ("session_id", "model", "parent_tool_use_id", "subtype"):
        assert got[name] is None or isinstance(got[name], str)
    if event.content_json is not None:
        json.loads(event.content_json)
    if outbound:
        assert event.kind == "user_prompt"


def test_python_surface() -> None:
    assert parse_claude_stream_line.__text_signature__ == "(data, outbound)"
    assert parse_claude_stream_line.__doc__.endswith(
        "Parse one stream-json line. Returns None for unknown/non-semantic lines."
    )
    with pytest.raises(TypeError, match="No constructor defined for ClaudeStreamEvent"):
        ClaudeStreamEvent()
    event = parse_claude_stream_line(data=b'{"type":"stream_event"}', outbound=False)
    assert event is not None and event.tool_uses == [] and event.tool_uses is not event.tool_uses
    with pytest.raises(AttributeError):
        event.kind = "x"  # type: ignore[misc]
    with pytest.raises(TypeError, match="argument 'outbound'"):
        parse_claude_stream_line(b"{}", 1)  # type: ignore[arg-type]
    with pytest.raises(TypeError, match="argument 'data'"):
        parse_claude_stream_line('{"type":"result"}', False)  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        parse_claude_stream_line(b"{}")  # type: ignore[call-arg]
