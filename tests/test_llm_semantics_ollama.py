"""Ollama's native API (/api/chat, /api/generate): the mapping, checked
against what the official `ollama` client parses from the same bodies, and
the JSON-lines stream folding."""

from __future__ import annotations

import json
from typing import Any

import pytest

from llm_exchanges import decoded, fixture, messages, must, parse
from ollama_exchanges import CHAT_API, GENERATE_API, OLLAMA_HOST, accumulate, call, json_lines
from velmor_sdk._velmor_native import Limits
from velmor_sdk._velmor_native.protocol import LlmSemantics


def ollama(path: str, req: Any = b"", resp: Any = b"") -> LlmSemantics:
    return must(parse(OLLAMA_HOST, path, req, resp))


def expected_output(response: Any) -> list[dict[str, Any]]:
    """The output message a client response object stands for."""
    thinking, text, calls = (
        (response.message.thinking, response.message.content, response.message.tool_calls or [])
        if hasattr(response, "message")
        else (response.thinking, response.response, [])
    )
    parts: list[dict[str, Any]] = []
    if thinking:
        parts.append({"type": "reasoning", "content": thinking})
    if text:
        parts.append({"type": "text", "content": text})
    parts += [{"type": "tool_call", "name": c.function.name, "arguments": dict(c.function.arguments)} for c in calls]
    message: dict[str, Any] = {"role": "assistant", "parts": parts}
    if response.done_reason in ("stop", "length"):
        message["finish_reason"] = response.done_reason
    return [message]


FIXTURES = [
    ("ollama_chat", CHAT_API, "json"),
    ("ollama_chat_stream", CHAT_API, "jsonl"),
    ("ollama_generate", GENERATE_API, "json"),
    ("ollama_generate_stream", GENERATE_API, "jsonl"),
]


@pytest.mark.parametrize(("name", "path", "ext"), FIXTURES, ids=[f[0] for f in FIXTURES])
def test_fixture_maps_as_the_client_reads_it(name: str, path: str, ext: str) -> None:
    req, resp = fixture(f"{name}_request.json"), fixture(f"{name}_response.{ext}")
    streamed = ext == "jsonl"
    sent, result = call(path, resp, **{**json.loads(req), "stream": streamed})
    assert json.loads(sent) == json.loads(req)  # the fixture is what the client sends
    client = accumulate(result) if streamed else result
    record = ollama(path, req, resp)

    assert (record.provider, record.reassembled_from_stream, record.response_id) == ("ollama", streamed, None)
    assert record.operation == ("chat" if path == CHAT_API else "text_completion")
    assert record.response_model == client.model
    assert (record.input_tokens, record.output_tokens) == (client.prompt_eval_count, client.eval_count)
    assert record.finish_reasons == [client.done_reason]
    assert messages(record.output_messages) == expected_output(client)
    assert not (record.tool_args_unparsed or record.output_messages_has_unmapped or record.input_messages_has_unmapped)

    options = json.loads(req)["options"]
    assert record.request_model == "qwen3:8b" and record.stream is streamed
    assert record.temperature == options["temperature"] and record.max_tokens == options["num_predict"]
    assert record.seed == options["seed"]
    assert (record.top_p, record.top_k) == (options.get("top_p"), options.get("top_k"))
    assert (record.frequency_penalty, record.presence_penalty) == (
        options.get("frequency_penalty"),
        options.get("presence_penalty"),
    )
    assert record.stop_sequences == options.get("stop")


def test_chat_request_messages() -> None:
    record = ollama(CHAT_API, fixture("ollama_chat_request.json"), fixture("ollama_chat_response.json"))
    image = json.loads(fixture("ollama_chat_request.json"))["messages"][1]["images"][0]
    assert messages(record.system_instructions) == [{"type": "text", "content": "You are a concise assistant."}]
    assert messages(record.input_messages) == [
        {
            "role": "user",
            "parts": [
                {"type": "text", "content": "What is in this picture, and how warm is it in Oslo?"},
                {"type": "blob", "modality": "image", "content": image},
            ],
        },
        {
            "role": "assistant",
            "parts": [
                {"type": "reasoning", "content": "The user wants the weather; call the tool."},
                {"type": "tool_call", "name": "get_weather", "arguments": {"city": "Oslo", "units": "metric"}},
            ],
        },
        {
            "role": "tool",
            "parts": [{"type": "tool_call_response", "response": '{"temperature": 7, "sky": "overcast"}'}],
        },
    ]


def test_generate_request_is_one_user_message() -> None:
    record = ollama(GENERATE_API, fixture("ollama_generate_request.json"), fixture("ollama_generate_response.json"))
    assert messages(record.system_instructions) == [{"type": "text", "content": "Answer in one sentence."}]
    [user] = messages(record.input_messages)
    assert user["role"] == "user" and [p["type"] for p in user["parts"]] == ["text", "blob"]
    # The client sends empty texts for what it was not given: they say nothing.
    bare = ollama(GENERATE_API, {"model": "m", "prompt": "", "system": "", "stream": False}, b"")
    assert (bare.input_messages, bare.system_instructions, bare.request_model) == (None, None, "m")


@pytest.mark.parametrize(
    ("req", "stream"),
    [({"model": "m"}, True), ({"model": "m", "stream": True}, True), ({"model": "m", "stream": False}, False)],
)
def test_absent_stream_flag_means_streaming(req: dict[str, Any], stream: bool) -> None:
    # The API streams unless told not to; the record gives the flag in effect.
    assert ollama(CHAT_API, req).stream is stream
    assert ollama(CHAT_API, b"", b"").stream is None  # no request seen


def test_chat_ids_when_given() -> None:
    req = {"model": "m", "messages": [
        {"role": "assistant", "tool_calls": [{"id": "call_1", "function": {"index": 0, "name": "f", "arguments": {}}}]},
        {"role": "tool", "tool_call_id": "call_1", "content": "ok"}]}  # fmt: skip
    resp = {"message": {"role": "assistant", "content": "", "tool_calls": [{"id": "call_2", "function": {"name": "g"}}]},
            "done": True, "done_reason": "stop"}  # fmt: skip
    record = ollama(CHAT_API, req, resp)
    assert messages(record.input_messages) == [
        {"role": "assistant", "parts": [{"type": "tool_call", "id": "call_1", "name": "f", "arguments": {}}]},
        {"role": "tool", "parts": [{"type": "tool_call_response", "id": "call_1", "response": "ok"}]},
    ]
    assert messages(record.output_messages)[0]["parts"] == [
        {"type": "tool_call", "id": "call_2", "name": "g", "arguments": None}
    ]


@pytest.mark.parametrize(("reason", "otel"), [("stop", "stop"), ("length", "length"), ("load", None), ("unload", None)])
def test_done_reasons(reason: str, otel: str | None) -> None:
    record = ollama(GENERATE_API, b"", {"model": "m", "response": "x", "done": True, "done_reason": reason})
    assert record.finish_reasons == [reason]
    assert messages(record.output_messages)[0].get("finish_reason") == otel


# --- JSON lines ---------------------------------------------------------------------------

CHUNKS = [
    {"model": "m", "created_at": "t0", "message": {"role": "assistant", "content": "Hel"}, "done": False},
    {"model": "m", "created_at": "t1", "message": {"role": "assistant", "content": "lo"}, "done": False},
    {"model": "m", "created_at": "t2", "message": {"role": "assistant", "content": ""}, "done": True,
     "done_reason": "stop", "prompt_eval_count": 4, "eval_count": 2},
]  # fmt: skip
LF = json_lines(CHUNKS)


@pytest.mark.parametrize(
    ("body", "folded"),
    [
        (LF, True),
        (json_lines(CHUNKS, "\r\n"), True),
        (LF.rstrip(b"\n"), True),  # the last line unterminated
        (json_lines(CHUNKS[:2]), True),  # cut short: no done chunk yet
        (b'{"a":1}\n{"b":2}', True),  # objects, whatever their members
        (json_lines([CHUNKS[0], {"message": {"content": "\u0085\u2028\x0c"}}]), True),  # line ends only at LF
        (json_lines(CHUNKS[2:]), False),  # one object: the plain response
        (LF.rstrip(b"\n") + b"\r", True),
        (LF.replace(b"\n", b"\n\n", 1), False),  # a blank line
        (LF + b"\n", False),
        (LF + b"[]\n", False),  # a line that is not an object
        (LF + b"{", False),  # a truncated last line
        (LF.replace(b"\n", b"\r", 1), False),  # CR alone does not end a line
        (json.dumps(CHUNKS[2], indent=2).encode(), False),  # pretty-printed
        (b"\n", False),
        (b"", False),
    ],
)
def test_json_lines_recognition(body: bytes, folded: bool) -> None:
    record = ollama(CHAT_API, {"model": "m", "stream": True}, body)
    assert record.reassembled_from_stream is folded
    if not folded:
        assert record.decoded_response == body


def test_stream_folds_texts_and_keeps_last_values() -> None:
    record = ollama(CHAT_API, b"", LF)
    assert decoded(record) == {"created_at": "t2", "done": True, "done_reason": "stop", "eval_count": 2,
                               "message": {"content": "Hello", "role": "assistant"}, "model": "m",
                               "prompt_eval_count": 4}  # fmt: skip
    cut = ollama(CHAT_API, b"", json_lines(CHUNKS[:2]))
    assert (cut.finish_reasons, cut.input_tokens) == (None, None)
    assert messages(cut.output_messages) == [{"role": "assistant", "parts": [{"type": "text", "content": "Hello"}]}]


def test_gzip_stream_is_folded() -> None:
    import gzip

    assert ollama(CHAT_API, b"", gzip.compress(LF)).reassembled_from_stream
    # Past the decoding bound the compressed bytes are kept as received: not a stream.
    small = Limits(max_decoded_bytes=16)
    record = must(parse(OLLAMA_HOST, CHAT_API, b"", gzip.compress(LF), small))
    assert not record.reassembled_from_stream and record.response_model is None


# --- errors and hostile bodies -------------------------------------------------------------


def test_error_bodies_give_a_partial_record() -> None:
    req = {"model": "llama3.2", "messages": [{"role": "user", "content": "hi"}]}
    record = ollama(CHAT_API, req, {"error": "model 'llama3.2' not found"})
    assert (record.request_model, record.response_model, record.output_messages) == ("llama3.2", None, None)
    assert messages(record.input_messages) == [{"role": "user", "parts": [{"type": "text", "content": "hi"}]}]
    # An error line ends a stream that had begun.
    stream = json_lines([CHUNKS[0], {"error": "an error was encountered while running the model"}])
    record = ollama(CHAT_API, req, stream)
    assert decoded(record)["error"] == "an error was encountered while running the model"
    assert messages(record.output_messages)[0]["parts"] == [{"type": "text", "content": "Hel"}]


@pytest.mark.parametrize(
    "req",
    [
        {"model": "m", "options": {"num_predict": 64.0}},  # integers must be integers
        {"model": "m", "options": {"seed": 2**64}},
        {"model": "m", "options": {"stop": "x"}},
        {"model": "m", "options": {"stop": ["x", 1]}},
        {"model": "m", "options": {"temperature": "hot"}},
        {"model": "m", "options": []},
        {"model": "m", "stream": "yes"},
        {"model": 7},
        {"model": "m", "messages": {"role": "user"}},
        b'{"model":"m","model":"n"}',
        b'{"model":"m"',
        b"[1]",
        b'{"model":"\xff"}',
    ],
)
def test_unreadable_request_leaves_request_fields_absent(req: Any) -> None:
    record = ollama(CHAT_API, req, CHUNKS[2])
    assert (record.request_model, record.max_tokens, record.stream, record.input_messages) == (None, None, None, None)
    assert record.finish_reasons == ["stop"]  # the response half is still read


@pytest.mark.parametrize(
    "resp",
    [
        {"model": "m", "eval_count": 2**63},
        {"model": "m", "eval_count": 1.5},
        {"model": "m", "done_reason": 1},
        {"model": "m", "message": "hi"},
        {"model": "m", "message": {"content": ["hi"]}},
        {"model": "m", "message": {"tool_calls": {}}},
        b'{"model":"m","model":"n"}',
        b'{"model":"\xc3\x28"}',
        b"null",
        b"\x00" * 64,
    ],
)
def test_unreadable_response_leaves_response_fields_absent(resp: Any) -> None:
    record = ollama(CHAT_API, {"model": "m"}, resp)
    assert (record.response_model, record.output_tokens, record.output_messages) == (None, None, None)
    assert record.request_model == "m"


@pytest.mark.parametrize(
    "line",
    [
        b'{"message":{"content":7,"tool_calls":"x","thinking":[]},"eval_count":1e400,"done":"yes"}',
        b'{"message":[],"response":{},"model":null,"done_reason":false}',
        b'{"message":{"tool_calls":[1,null,{"function":7}]},"eval_count":18446744073709551616}',
        b'{"model":"\xed\xa0\x80"}',
    ],
)
def test_hostile_stream_lines_never_raise(line: bytes) -> None:
    body = json_lines([CHUNKS[0]]) + line + b"\n" + json_lines([CHUNKS[2]])
    for path in (CHAT_API, GENERATE_API):
        record = parse(OLLAMA_HOST, path, b"", body)
        assert record is not None and record.provider == "ollama"


def test_generate_stream_folds_response_and_thinking() -> None:
    chunks = [{"model": "m", "response": "", "thinking": "a", "done": False},
              {"model": "m", "response": "b", "done": False},
              {"model": "m", "response": "c", "done": True, "done_reason": "stop", "eval_count": 3}]  # fmt: skip
    record = ollama(GENERATE_API, b"", json_lines(chunks))
    assert decoded(record) == {"done": True, "done_reason": "stop", "eval_count": 3, "model": "m", "response": "bc",
                               "thinking": "a"}  # fmt: skip
    assert messages(record.output_messages)[0]["parts"] == [
        {"type": "reasoning", "content": "a"},
        {"type": "text", "content": "bc"},
    ]
