"""Anthropic messages mapping and Anthropic stream reassembly."""

from __future__ import annotations

from typing import Any

import pytest

from llm_exchanges import ANTHROPIC_HOST, MESSAGES_PATH, anthropic_sdk_final, decoded, messages, must, parse, sse
from velmor_sdk._velmor_native.protocol import LlmSemantics


def anthropic(req: Any = b"", resp: Any = b"") -> LlmSemantics:
    return must(parse(ANTHROPIC_HOST, MESSAGES_PATH, req, resp))


def response(*blocks: Any, **extra: Any) -> dict[str, Any]:
    return {"id": "msg_1", "model": "claude", "content": list(blocks), **extra}


def output_parts(*blocks: Any) -> list[dict[str, Any]]:
    return messages(anthropic(resp=response(*blocks)).output_messages)[0]["parts"]


def input_parts(*blocks: Any) -> list[dict[str, Any]]:
    return messages(anthropic({"messages": [{"role": "user", "content": list(blocks)}]}).input_messages)[0]["parts"]


# --- response ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("reason", "otel"),
    [("end_turn", "stop"), ("stop_sequence", "stop"), ("max_tokens", "length"), ("tool_use", "tool_call"),
     ("refusal", "content_filter"), ("tool_calls", "tool_call"), ("stop", "stop"), ("pause_turn", None)],
)  # fmt: skip
def test_stop_reasons(reason: str, otel: str | None) -> None:
    record = anthropic(resp=response({"type": "text", "text": "hi"}, stop_reason=reason))
    assert record.finish_reasons == [reason]
    assert messages(record.output_messages)[0].get("finish_reason") == otel


def test_response_fields() -> None:
    usage = {"input_tokens": 10, "output_tokens": 4, "cache_read_input_tokens": 3, "cache_creation_input_tokens": 2}
    record = anthropic(resp=response(stop_reason="end_turn", usage=usage))
    assert (record.response_id, record.response_model) == ("msg_1", "claude")
    assert (
        record.input_tokens,
        record.output_tokens,
        record.cache_read_input_tokens,
        record.cache_creation_input_tokens,
    ) == (10, 4, 3, 2)
    assert record.reasoning_output_tokens is None
    assert record.output_messages == '[{"finish_reason":"stop","parts":[],"role":"assistant"}]'


def test_empty_text_without_stop_reason_gives_no_output() -> None:
    assert anthropic(resp=response({"type": "text", "text": ""})).output_messages is None
    assert anthropic(resp={"id": "m", "stop_reason": "pause_turn"}).output_messages is None


def test_response_blocks() -> None:
    record = anthropic(
        resp=response(
            {"type": "thinking", "thinking": "hmm", "signature": "s"},
            {"type": "thinking"},
            {"type": "redacted_thinking", "data": "xx"},
            {"type": "text", "text": "answer"},
            {"type": "tool_use", "id": "t1", "name": "f", "input": {"z": 1, "a": {"y": 2, "b": 3}}},
            {"type": "tool_use"},
            {"type": "server_tool_use", "id": "s1", "name": "web_search", "input": {"query": "q"}},
            {
                "type": "web_search_tool_result",
                "tool_use_id": "s1",
                "content": [{"type": "web_search_result", "url": "u"}],
            },
            {"type": "web_search_tool_result"},
        )
    )
    assert record.output_messages == (
        '[{"parts":[{"content":"hmm","type":"reasoning"},{"content":"","type":"reasoning"},{"type":"reasoning"},'
        '{"content":"answer","type":"text"},'
        '{"arguments":{"a":{"b":3,"y":2},"z":1},"id":"t1","name":"f","type":"tool_call"},'
        '{"arguments":null,"name":"","type":"tool_call"},'
        '{"id":"s1","name":"web_search","server_tool_call":{"query":"q"},"type":"server_tool_call"},'
        '{"id":"s1","server_tool_call_response":[{"type":"web_search_result","url":"u"}],'
        '"type":"server_tool_call_response"},'
        '{"server_tool_call_response":null,"type":"server_tool_call_response"}],"role":"assistant"}]'
    )
    assert record.output_messages_has_unmapped is False  # redacted thinking is a known block


@pytest.mark.parametrize(
    ("block", "type_"), [({"type": "container_upload"}, "container_upload"), ({"text": "x"}, ""), ("text", "")]
)
def test_unmapped_response_blocks(block: Any, type_: str) -> None:
    record = anthropic(resp=response(block))
    assert messages(record.output_messages)[0]["parts"] == [{"type": type_}]
    assert record.output_messages_has_unmapped is True


@pytest.mark.parametrize(
    "resp",
    [response(stop_reason=1), response(usage={"input_tokens": 1.5}), response(usage={"output_tokens": -1.0}),
     {"id": "m", "content": {"type": "text"}}, {"id": "m", "usage": [1]}, {"id": 1}],
)  # fmt: skip
def test_unreadable_response(resp: dict[str, Any]) -> None:
    record = anthropic({"model": "claude"}, resp)
    assert record.response_id is None and record.finish_reasons is None and record.output_messages is None
    assert record.request_model == "claude"


# --- request -------------------------------------------------------------------------------


def test_request_parameters() -> None:
    record = anthropic({"model": "c", "temperature": 1, "max_tokens": 50, "top_p": 0.5, "top_k": 5, "stream": True,
                        "stop_sequences": ["a", "b"], "seed": 3, "n": 2, "frequency_penalty": 1})  # fmt: skip
    assert (record.request_model, record.temperature, record.max_tokens, record.top_p) == ("c", 1.0, 50, 0.5)
    assert (record.top_k, record.stream, record.stop_sequences) == (5.0, True, ["a", "b"])
    assert isinstance(record.top_k, float)
    assert (record.seed, record.choice_count, record.frequency_penalty, record.presence_penalty) == (None,) * 4
    assert record.input_messages is None and record.system_instructions is None


@pytest.mark.parametrize(
    "req",
    [{"model": "c", "max_tokens": 1024.0}, {"model": "c", "stop_sequences": "END"}, {"model": "c", "top_k": "5"},
     {"model": "c", "messages": "hi"}, {"model": "c", "stop_sequences": ["a", None]}],
)  # fmt: skip
def test_unreadable_request(req: dict[str, Any]) -> None:
    full = {"system": "s", "messages": [{"role": "user", "content": "hi"}], **req}
    record = anthropic(full, response(usage={"input_tokens": 1}))
    assert record.request_model is None and record.max_tokens is None
    assert record.input_messages is None and record.system_instructions is None
    assert record.input_tokens == 1


@pytest.mark.parametrize(
    ("system", "parts"),
    [
        ("be brief", [{"type": "text", "content": "be brief"}]),
        ("", [{"type": "text", "content": ""}]),
        ([{"type": "text", "text": "a"}, {"type": "other", "text": "b"}, {"type": "text"}, "c"],
         [{"type": "text", "content": "a"}, {"type": "text", "content": "b"}]),
        (5, None),
        ([], None),
    ],
)  # fmt: skip
def test_system_prompt(system: Any, parts: Any) -> None:
    # "system" alone still gives system instructions.
    assert messages(anthropic({"system": system}).system_instructions) == parts


def test_request_messages_any_role() -> None:
    record = anthropic(
        {
            "messages": [
                {"role": "system", "content": "inline system"},
                {"role": "user", "content": ""},
                {"content": "no role"},
                {"role": 5, "content": 7},
                {"role": "assistant", "content": [{"type": "text"}]},
            ]
        }
    )
    assert messages(record.input_messages) == [
        {"role": "system", "parts": [{"type": "text", "content": "inline system"}]},
        {"role": "", "parts": [{"type": "text", "content": "no role"}]},
        {"role": "assistant", "parts": [{"type": "text", "content": ""}]},
    ]


@pytest.mark.parametrize(
    ("block", "part", "unmapped"),
    [
        ({"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "AA"}},
         {"type": "blob", "modality": "image", "mime_type": "image/png", "content": "AA"}, False),
        ({"type": "document", "source": {"type": "base64", "media_type": "image/png", "data": "AA"}},
         {"type": "blob", "modality": "image", "mime_type": "image/png", "content": "AA"}, False),
        ({"type": "image", "source": {"type": "base64", "data": "AA"}},
         {"type": "blob", "modality": "document", "mime_type": "", "content": "AA"}, False),
        ({"type": "document", "source": {"type": "base64", "media_type": "video/mp4"}},
         {"type": "blob", "modality": "video", "mime_type": "video/mp4", "content": ""}, False),
        ({"type": "image", "source": {"type": "url", "url": "https://x/i.png"}},
         {"type": "uri", "modality": "image", "uri": "https://x/i.png"}, False),
        ({"type": "document", "source": {"type": "url", "url": 5}}, {"type": "uri", "modality": "document", "uri": ""}, False),
        ({"type": "document", "source": {"type": "file", "file_id": "f"}}, {"type": "document"}, True),
        ({"type": "image"}, {"type": "image"}, True),
        ({"type": "tool_use", "id": "t", "name": "n", "input": {"b": 2, "a": 1}},
         {"type": "tool_call", "id": "t", "name": "n", "arguments": {"a": 1, "b": 2}}, False),
        ({"type": "tool_use", "id": 3}, {"type": "tool_call", "name": "", "arguments": None}, False),
        ({"type": "tool_result", "tool_use_id": "t", "content": [{"type": "text", "text": "ok"}], "is_error": False},
         {"type": "tool_call_response", "id": "t", "response": [{"type": "text", "text": "ok"}]}, False),
        ({"type": "tool_result"}, {"type": "tool_call_response", "response": None}, False),
        ({"type": "search_result", "source": "s"}, {"type": "search_result"}, True),
        ({"text": "no type"}, {"type": ""}, True),
    ],
)  # fmt: skip
def test_request_blocks(block: dict[str, Any], part: dict[str, Any], unmapped: bool) -> None:
    record = anthropic({"messages": [{"role": "user", "content": [block]}]})
    assert messages(record.input_messages)[0]["parts"] == [part]
    assert record.input_messages_has_unmapped is unmapped


def test_mime_type_member_order() -> None:
    record = anthropic(
        {"messages": [{"role": "user", "content": [{"type": "image", "source": {"type": "base64", "data": "AA"}}]}]}
    )
    assert (
        record.input_messages
        == '[{"parts":[{"content":"AA","mime_type":"","modality":"document","type":"blob"}],"role":"user"}]'
    )


# --- stream reassembly -------------------------------------------------------------------


def start(message: dict[str, Any] | None = None) -> dict[str, Any]:
    base: dict[str, Any] = {"id": "msg_s", "type": "message", "role": "assistant", "model": "claude", "content": [],
            "stop_reason": None, "stop_sequence": None, "usage": {"input_tokens": 9, "output_tokens": 1}}  # fmt: skip
    return {"type": "message_start", "message": {**base, **(message or {})}}


def block_start(index: int, block: dict[str, Any]) -> dict[str, Any]:
    return {"type": "content_block_start", "index": index, "content_block": block}


def delta(index: int, **fields: Any) -> dict[str, Any]:
    return {"type": "content_block_delta", "index": index, "delta": fields}


def message_delta(stop_reason: str | None = "end_turn", output_tokens: int | None = None) -> dict[str, Any]:
    data: dict[str, Any] = {"type": "message_delta", "delta": {"stop_reason": stop_reason, "stop_sequence": None}}
    data["usage"] = {"output_tokens": output_tokens}
    return data


def test_text_blocks_stay_apart() -> None:
    events = [start(), block_start(0, {"type": "text", "text": ""}), delta(0, type="text_delta", text="Hel"),
              delta(0, type="text_delta", text="lo"), {"type": "content_block_stop", "index": 0},
              block_start(1, {"type": "text", "text": ""}), delta(1, type="text_delta", text=" world"),
              {"type": "content_block_stop", "index": 1}, message_delta("end_turn", 12), {"type": "message_stop"}]  # fmt: skip
    record = anthropic(resp=sse(*events, named=True))
    assert record.decoded_response == (
        b'{"content":[{"text":"Hello","type":"text"},{"text":" world","type":"text"}],"id":"msg_s","model":"claude",'
        b'"stop_reason":"end_turn","usage":{"input_tokens":9,"output_tokens":12}}'
    )
    assert (record.finish_reasons, record.input_tokens, record.output_tokens) == (["end_turn"], 9, 12)
    sdk = anthropic_sdk_final(sse(*events, named=True))
    assert [b.text for b in sdk.content] == ["Hello", " world"]


def test_tool_use_input_from_partial_json() -> None:
    events = [start(), block_start(1, {"type": "tool_use", "id": "t1", "name": "f", "input": {}}),
              delta(1, type="input_json_delta", partial_json='{"b": [1, '), delta(1, type="input_json_delta", partial_json='2], "a": null}'),
              block_start(0, {"type": "server_tool_use", "id": "s0", "name": "web_search", "input": {}}),
              delta(0, type="input_json_delta", partial_json='{"query": "unfinished'),
              delta(5, type="input_json_delta", partial_json="dropped"),
              block_start(2, {"type": "web_search_tool_result", "tool_use_id": "s0", "content": [{"url": "u"}]}),
              message_delta("tool_use")]  # fmt: skip
    record = anthropic(resp=sse(*events, named=True))
    assert decoded(record)["content"] == [
        {"id": "s0", "input": {}, "name": "web_search", "type": "server_tool_use"},
        {"id": "t1", "input": {"a": None, "b": [1, 2]}, "name": "f", "type": "tool_use"},
        {"content": [{"url": "u"}], "tool_use_id": "s0", "type": "web_search_tool_result"},
    ]
    parts = messages(record.output_messages)[0]["parts"]
    assert parts[1] == {"type": "tool_call", "id": "t1", "name": "f", "arguments": {"a": None, "b": [1, 2]}}
    assert parts[0]["type"] == "server_tool_call" and parts[2]["type"] == "server_tool_call_response"


def test_blocks_keep_their_index_order_and_kind() -> None:
    events = [start(), block_start(0, {"type": "text", "text": ""}), delta(0, type="text_delta", text="answer"),
              block_start(1, {"type": "thinking", "thinking": "", "signature": ""}),
              delta(1, type="thinking_delta", thinking="thought"), delta(1, type="signature_delta", signature="sig"),
              delta(1, type="text_delta", text="not for a thinking block"),
              block_start(2, {"type": "container_upload", "file_id": "f1"}), delta(2, type="text_delta", text="nor for this one"),
              delta(3, type="thinking_delta", thinking="opened by its delta")]  # fmt: skip
    record = anthropic(resp=sse(*events, named=True))
    assert decoded(record)["content"] == [
        {"text": "answer", "type": "text"},
        {"signature": "sig", "thinking": "thought", "type": "thinking"},
        {"file_id": "f1", "type": "container_upload"},
        {"thinking": "opened by its delta", "type": "thinking"},
    ]
    assert record.output_messages_has_unmapped is True
    sdk = anthropic_sdk_final(sse(*events[:-1], named=True))
    assert [b.model_dump(exclude_none=True) for b in sdk.content] == decoded(record)["content"][:3]


def test_stream_without_message_start() -> None:
    record = anthropic(resp=sse(("content_block_delta", delta(0, text="x"))))
    assert decoded(record) == {"content": [{"text": "x", "type": "text"}], "id": None, "model": None, "stop_reason": None,
                               "usage": {"input_tokens": None, "output_tokens": None}}  # fmt: skip


def test_repeated_message_start() -> None:
    events = [start({"usage": {"input_tokens": 5, "output_tokens": 1, "cache_read_input_tokens": 2}}),
              start({"id": 7, "model": "other"}), ]  # fmt: skip
    events[1]["message"].pop("usage")
    body = decoded(anthropic(resp=sse(*events, named=True)))
    assert (body["id"], body["model"]) == (None, "other")
    assert body["usage"] == {"input_tokens": 5, "output_tokens": 1, "cache_read_input_tokens": 2}
    cleared = decoded(anthropic(resp=sse(start({"usage": None}), named=True)))
    assert cleared["usage"] == {"input_tokens": None, "output_tokens": None}


def test_event_name_wins_over_data_type() -> None:
    stream = sse(("message_delta", {"type": "ping", "delta": {"stop_reason": "max_tokens"}, "usage": {"output_tokens": 3}}),
                 {"type": "message_delta", "delta": {"stop_reason": 5}, "usage": {"output_tokens": 2.5}},
                 ("ping", {"type": "message_delta", "delta": {"stop_reason": "end_turn"}}),
                 ("message_delta", "not json"))  # fmt: skip
    body = decoded(anthropic(resp=stream))
    assert body["stop_reason"] == "max_tokens"
    assert body["usage"]["output_tokens"] == 3
