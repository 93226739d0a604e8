"""A streamed response maps to the same record as the same response sent
whole: the whole response is what the official SDK's own stream accumulation
builds from the stream."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from bedrock_exchanges import BEDROCK_HOST, EVENT_STREAM, converse_stream_events, fake_bedrock, fold_converse_stream
from llm_exchanges import (
    ANTHROPIC_HOST,
    CHAT_PATH,
    MESSAGES_PATH,
    OPENAI_HOST,
    RESPONSES_PATH,
    anthropic_sdk_final,
    as_body,
    body,
    fixture,
    must,
    openai_responses_final,
    openai_sdk_final,
    parse,
    record_fields,
    sse,
)

SDK_STREAMS: list[tuple[str, str, str, Callable[[bytes], Any]]] = [
    ("openai_stream", OPENAI_HOST, CHAT_PATH, openai_sdk_final),
    ("openai_stream_n2", OPENAI_HOST, CHAT_PATH, openai_sdk_final),
    ("anthropic_stream", ANTHROPIC_HOST, MESSAGES_PATH, anthropic_sdk_final),
    ("anthropic_stream_search", ANTHROPIC_HOST, MESSAGES_PATH, anthropic_sdk_final),
    ("responses_stream_text", OPENAI_HOST, RESPONSES_PATH, openai_responses_final),
    ("responses_stream_call", "127.0.0.1:8000", RESPONSES_PATH, openai_responses_final),
    ("responses_stream_incomplete", OPENAI_HOST, RESPONSES_PATH, openai_responses_final),
]


def assert_stream_matches_whole(
    host: str, path: str, req: bytes, stream: bytes, sdk_final: Callable[[bytes], Any]
) -> None:
    streamed = must(parse(host, path, req, stream))
    whole = must(parse(host, path, req, as_body(sdk_final(stream))))
    assert streamed.reassembled_from_stream and not whole.reassembled_from_stream
    assert record_fields(streamed) == record_fields(whole)


@pytest.mark.parametrize(("name", "host", "path", "sdk_final"), SDK_STREAMS, ids=[case[0] for case in SDK_STREAMS])
def test_sdk_stream_fixture_maps_like_the_sdk_accumulation(
    name: str, host: str, path: str, sdk_final: Callable[[bytes], Any]
) -> None:
    req = fixture(f"{name}_request.json")
    stream = fixture(f"{name}_response.sse")
    assert_stream_matches_whole(host, path, req, stream, sdk_final)
    # The record is not empty: the comparison above would also hold for two empty records.
    record = must(parse(host, path, req, stream))
    assert record.output_messages is not None and record.finish_reasons and record.input_tokens
    assert record.request_model is not None and record.input_messages is not None


# --- generated streams ---------------------------------------------------------------------

TEXTS = st.text(alphabet=st.characters(codec="utf-8", exclude_categories=("Cs",)), min_size=1, max_size=8)
ARGUMENTS = st.sampled_from(['{"city": "Oslo"}', "{}", '{"a": [1, 2.5, null], "b": {"c": "ü"}}'])


def fragments(text: str, cuts: list[int]) -> list[str]:
    points = sorted({c % (len(text) + 1) for c in cuts} | {0, len(text)})
    return [text[a:b] for a, b in zip(points, points[1:]) if b > a] or [text]


@st.composite
def openai_chat_streams(draw: st.DrawFn) -> bytes:
    """Chunks of up to three choices, interleaved in any order, each with
    content and tool calls split anywhere."""
    pieces: list[dict[str, Any]] = []
    choices = draw(st.integers(1, 3))
    # As the service does, each choice opens with a role chunk, in index order.
    opening = [{"index": index, "delta": {"role": "assistant", "content": ""}} for index in range(choices)]
    for index in range(choices):
        for text in draw(st.lists(TEXTS, max_size=3)):
            pieces.append({"index": index, "delta": {"content": text}})
        for call in range(draw(st.integers(0, 2))):
            arguments = draw(ARGUMENTS)
            parts = fragments(arguments, draw(st.lists(st.integers(0, 40), max_size=3)))
            first = {
                "index": call,
                "id": f"call_{index}_{call}",
                "type": "function",
                "function": {"name": f"f{call}", "arguments": parts[0]},
            }
            pieces.append({"index": index, "delta": {"tool_calls": [first]}})
            pieces += [
                {"index": index, "delta": {"tool_calls": [{"index": call, "function": {"arguments": p}}]}}
                for p in parts[1:]
            ]
        pieces.append(
            {"index": index, "delta": {}, "finish_reason": draw(st.sampled_from(["stop", "length", "tool_calls"]))}
        )
    order = draw(st.permutations(range(len(pieces))))
    # Keep each choice's own pieces in order while interleaving the choices.
    by_choice: dict[int, list[dict[str, Any]]] = {}
    for piece in pieces:
        by_choice.setdefault(piece["index"], []).append(piece)
    chunks = []
    for chunk in opening:
        chunks.append({"id": "c", "object": "chat.completion.chunk", "created": 1, "model": "m",
                       "choices": [{"logprobs": None, "finish_reason": None, **chunk}]})  # fmt: skip
    for position in order:
        choice = pieces[position]["index"]
        chunk = by_choice[choice].pop(0)
        chunks.append({"id": "c", "object": "chat.completion.chunk", "created": 1, "model": "m",
                       "choices": [{"logprobs": None, "finish_reason": None, **chunk}]})  # fmt: skip
    usage = {"prompt_tokens": 3, "completion_tokens": 9, "total_tokens": 12}
    return sse(
        *chunks,
        {"id": "c", "object": "chat.completion.chunk", "created": 1, "model": "m", "choices": [], "usage": usage},
        "[DONE]",
    )


@st.composite
def anthropic_streams(draw: st.DrawFn) -> bytes:
    """Content blocks of every streamed kind, in any order."""
    events: list[Any] = [{"type": "message_start", "message": {"id": "msg", "type": "message", "role": "assistant", "model": "claude",
                          "content": [], "stop_reason": None, "stop_sequence": None, "usage": {"input_tokens": 5, "output_tokens": 1}}}]  # fmt: skip
    kinds = draw(
        st.lists(st.sampled_from(["text", "thinking", "redacted", "tool", "server", "result"]), min_size=1, max_size=6)
    )
    for index, kind in enumerate(kinds):

        def delta(**d: Any) -> dict[str, Any]:
            return {"type": "content_block_delta", "index": index, "delta": d}

        if kind == "text":
            start: dict[str, Any] = {"type": "text", "text": ""}
            deltas = [delta(type="text_delta", text=t) for t in draw(st.lists(TEXTS, min_size=1, max_size=3))]
        elif kind == "thinking":
            start = {"type": "thinking", "thinking": "", "signature": ""}
            deltas = [delta(type="thinking_delta", thinking=t) for t in draw(st.lists(TEXTS, min_size=1, max_size=3))]
            deltas.append(delta(type="signature_delta", signature="sig"))
        elif kind == "redacted":
            start, deltas = {"type": "redacted_thinking", "data": "opaque"}, []
        elif kind in ("tool", "server"):
            start = {
                "type": "tool_use" if kind == "tool" else "server_tool_use",
                "id": f"t{index}",
                "name": "f",
                "input": {},
            }
            arguments = draw(ARGUMENTS)
            deltas = [
                delta(type="input_json_delta", partial_json=p)
                for p in fragments(arguments, draw(st.lists(st.integers(0, 40), max_size=3)))
            ]
        else:
            start = {"type": "web_search_tool_result", "tool_use_id": "t0", "content": [{"type": "web_search_result", "url": "u", "title": "t",
                     "encrypted_content": "e", "page_age": None}]}  # fmt: skip
            deltas = []
        events += [{"type": "content_block_start", "index": index, "content_block": start}, *deltas,
                   {"type": "content_block_stop", "index": index}]  # fmt: skip
    events += [{"type": "message_delta", "delta": {"stop_reason": draw(st.sampled_from(["end_turn", "tool_use", "max_tokens"])),
                "stop_sequence": None}, "usage": {"output_tokens": 7, "input_tokens": draw(st.sampled_from([None, 11]))}},
               {"type": "message_stop"}]  # fmt: skip
    return sse(*events, named=True)


GENERATED = settings(
    max_examples=25,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture],
)


@GENERATED
@given(openai_chat_streams())
def test_generated_openai_streams_map_like_the_sdk_accumulation(stream: bytes) -> None:
    assert_stream_matches_whole(OPENAI_HOST, CHAT_PATH, b'{"model":"m","n":3,"stream":true}', stream, openai_sdk_final)


@GENERATED
@given(anthropic_streams())
def test_generated_anthropic_streams_map_like_the_sdk_accumulation(stream: bytes) -> None:
    assert_stream_matches_whole(
        ANTHROPIC_HOST, MESSAGES_PATH, b'{"model":"claude","stream":true}', stream, anthropic_sdk_final
    )


@st.composite
def converse_streams(draw: st.DrawFn) -> bytes:
    """Bedrock ConverseStream events: text, reasoning and tool-use blocks,
    deltas split anywhere, with or without the stop and metadata events."""
    events: list[tuple[str, Any]] = [("messageStart", {"role": "assistant"})]
    kinds = draw(st.lists(st.sampled_from(["text", "reasoning", "tool"]), min_size=1, max_size=5))
    for index, kind in enumerate(kinds):
        if kind == "tool":
            start = {"toolUse": {"toolUseId": f"t{index}", "name": "f"}}
            events.append(("contentBlockStart", {"contentBlockIndex": index, "start": start}))
            arguments = draw(ARGUMENTS)
            for piece in fragments(arguments, draw(st.lists(st.integers(0, 40), max_size=3))):
                events.append(
                    ("contentBlockDelta", {"contentBlockIndex": index, "delta": {"toolUse": {"input": piece}}})
                )
        elif kind == "text":
            for text in draw(st.lists(TEXTS, min_size=1, max_size=3)):
                events.append(("contentBlockDelta", {"contentBlockIndex": index, "delta": {"text": text}}))
        else:
            for text in draw(st.lists(TEXTS, min_size=1, max_size=3)):
                delta = {"reasoningContent": {"text": text}}
                events.append(("contentBlockDelta", {"contentBlockIndex": index, "delta": delta}))
            if draw(st.booleans()):
                delta = {"reasoningContent": {"signature": "sig"}}
                events.append(("contentBlockDelta", {"contentBlockIndex": index, "delta": delta}))
        events.append(("contentBlockStop", {"contentBlockIndex": index}))
    if draw(st.booleans()):
        reason = draw(st.sampled_from(["end_turn", "tool_use", "max_tokens", "guardrail_intervened"]))
        events.append(("messageStop", {"stopReason": reason}))
    if draw(st.booleans()):
        usage = {
            "inputTokens": 11,
            "outputTokens": 7,
            "totalTokens": 18,
            "cacheReadInputTokens": draw(st.sampled_from([0, 4])),
        }
        events.append(("metadata", {"usage": usage, "metrics": {"latencyMs": 5}}))
    return converse_stream_events(events)


@pytest.fixture(scope="module")
def bedrock() -> Any:
    with fake_bedrock() as pair:
        yield pair


@GENERATED
@given(stream=converse_streams())
def test_generated_converse_streams_map_like_the_boto3_events_folded(bedrock: Any, stream: bytes) -> None:
    fake, client = bedrock
    fake.response, fake.content_type = stream, EVENT_STREAM
    request = {"messages": [{"role": "user", "content": [{"text": "x"}]}], "inferenceConfig": {"maxTokens": 9}}
    events = list(client.converse_stream(modelId="m", **request)["stream"])
    path = "/model/m/converse-stream"
    streamed = must(parse(BEDROCK_HOST, path, request, stream))
    whole = must(parse(BEDROCK_HOST, path, request, body(fold_converse_stream(events))))
    assert streamed.reassembled_from_stream and not whole.reassembled_from_stream
    assert record_fields(streamed) == record_fields(whole)
