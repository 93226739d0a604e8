"""A streamed response maps to the same record as the same response sent
whole: the whole response is what the official SDK's own stream accumulation
builds from the stream."""

from __future__ import annotations

import json
from collections.abc import Callable
from typing import Any

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from bedrock_exchanges import BEDROCK_HOST, EVENT_STREAM, converse_stream_events, fake_bedrock, fold_converse_stream
from google_genai_oracle import GEMINI_HOST, accumulate, client_stream, fake_google, json_array_stream, sse_stream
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
from ollama_exchanges import CHAT_API, GENERATE_API, OLLAMA_HOST, whole_body
from ollama_exchanges import accumulate as ollama_accumulate
from ollama_exchanges import call as ollama_call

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


# --- Google generateContent -----------------------------------------------------------------
# The client yields one response per chunk; its user gathers them into the
# whole response (google_genai_oracle.accumulate). Both stream forms, event
# stream and JSON array, must read as that whole response does.

GOOGLE_STREAM_PATH = "/v1beta/models/gemini-2.5-flash:streamGenerateContent"


def assert_google_stream_matches_whole(req: bytes, chunks: list[Any]) -> None:
    with fake_google() as fake:
        whole_body = body(accumulate(client_stream(fake, sse_stream(chunks))))
    whole = must(parse(GEMINI_HOST, GOOGLE_STREAM_PATH, req, whole_body))
    assert not whole.reassembled_from_stream
    for stream, path in (
        (sse_stream(chunks), GOOGLE_STREAM_PATH + "?alt=sse"),
        (json_array_stream(chunks), GOOGLE_STREAM_PATH),
    ):
        streamed = must(parse(GEMINI_HOST, path, req, stream))
        assert streamed.reassembled_from_stream
        assert record_fields(streamed) == record_fields(whole)


def test_google_stream_fixture_maps_like_the_client_accumulation() -> None:
    chunks = [json.loads(line[len(b"data: ") :]) for line in fixture("gemini_stream_response.sse").splitlines() if line]
    assert_google_stream_matches_whole(fixture("gemini_stream_request.json"), chunks)


@st.composite
def google_streams(draw: st.DrawFn) -> list[Any]:
    """Chunks of one or two candidates carrying text, thought text, calls and
    inline data, split anywhere; usage, model version and finish reasons
    arrive on some chunks, the last of each winning."""
    candidates = draw(st.integers(1, 2))
    chunks: list[Any] = []
    for _ in range(draw(st.integers(1, 6))):
        entries = []
        for index in draw(st.lists(st.integers(0, candidates - 1), min_size=1, max_size=2, unique=True)):
            parts = draw(st.lists(st.one_of(
                TEXTS.map(lambda t: {"text": t}),
                TEXTS.map(lambda t: {"text": t, "thought": True}),
                st.just({"functionCall": {"name": "f", "args": {"city": "Oslo", "n": [1, 2.5]}}}),
                st.just({"inlineData": {"mimeType": "image/png", "data": "iVBORw0KGgo="}}),
            ), max_size=3))  # fmt: skip
            entry: dict[str, Any] = {"content": {"role": "model", "parts": parts}, "index": index}
            if draw(st.booleans()):
                entry["finishReason"] = draw(st.sampled_from(["STOP", "MAX_TOKENS", "SAFETY"]))
            entries.append(entry)
        chunk: dict[str, Any] = {"candidates": entries, "responseId": "r1"}
        if draw(st.booleans()):
            chunk["usageMetadata"] = {"promptTokenCount": draw(st.integers(0, 9)), "candidatesTokenCount": 3}
            chunk["modelVersion"] = draw(st.sampled_from(["gemini-2.5-flash", "gemini-2.5-flash-001"]))
        chunks.append(chunk)
    return chunks


@GENERATED
@given(google_streams())
def test_generated_google_streams_map_like_the_client_accumulation(chunks: list[Any]) -> None:
    assert_google_stream_matches_whole(b'{"contents":[{"parts":[{"text":"x"}]}]}', chunks)


# --- Ollama: JSON lines, accumulated from the official client's chunks ---------------------


def ollama_client_final(path: str, stream: bytes) -> Any:
    _, chunks = ollama_call(path, stream, model="m", stream=True)
    return ollama_accumulate(chunks)


@pytest.mark.parametrize(("name", "path"), [("ollama_chat_stream", CHAT_API), ("ollama_generate_stream", GENERATE_API)])
def test_ollama_stream_fixture_maps_like_the_client_accumulation(name: str, path: str) -> None:
    req, stream = fixture(f"{name}_request.json"), fixture(f"{name}_response.jsonl")
    streamed = must(parse(OLLAMA_HOST, path, req, stream))
    whole = must(parse(OLLAMA_HOST, path, req, whole_body(ollama_client_final(path, stream))))
    assert streamed.reassembled_from_stream and not whole.reassembled_from_stream
    assert record_fields(streamed) == record_fields(whole)
    assert streamed.output_messages is not None and streamed.finish_reasons and streamed.input_tokens


# The client splits lines as str.splitlines does, so it breaks on a raw U+0085,
# U+2028 and the like inside a string; the API's lines end only at LF.
LINE_TEXTS = TEXTS.filter(lambda text: len(f"<{text}>".splitlines()) == 1)


@st.composite
def ollama_streams(draw: st.DrawFn) -> tuple[str, bytes]:
    """Thinking, text and whole tool calls in any order, a done chunk (or a
    stream cut short), lines ended by LF or CRLF."""
    path = draw(st.sampled_from([CHAT_API, GENERATE_API]))
    chat = path == CHAT_API
    kinds = draw(st.lists(st.sampled_from(["thinking", "text", "tool"] if chat else ["thinking", "text"]), min_size=1,
                          max_size=8))  # fmt: skip
    chunks: list[dict[str, Any]] = []
    for i, kind in enumerate(kinds):
        chunk: dict[str, Any] = {"model": "m", "created_at": f"2025-06-10T09:12:{i:02d}Z", "done": False}
        if kind == "tool":
            fields: dict[str, Any] = {"content": "", "tool_calls": [
                {"function": {"name": f"f{i}", "arguments": json.loads(draw(ARGUMENTS))}}]}  # fmt: skip
        else:
            fields = {"content" if chat else "response": "" if kind == "thinking" else draw(LINE_TEXTS)}
            if kind == "thinking":
                fields["thinking"] = draw(LINE_TEXTS)
        chunk.update({"message": {"role": "assistant", **fields}} if chat else fields)
        chunks.append(chunk)
    if draw(st.booleans()):
        last: dict[str, Any] = {"model": "m2", "created_at": "2025-06-10T09:13:00Z", "done": True,
                                "done_reason": draw(st.sampled_from(["stop", "length", "load"])),
                                "prompt_eval_count": draw(st.integers(0, 10**6)), "eval_count": len(kinds)}  # fmt: skip
        last.update({"message": {"role": "assistant", "content": ""}} if chat else {"response": ""})
        chunks.append(last)
    elif len(chunks) == 1:
        chunks.append(dict(chunks[0]))
    end = draw(st.sampled_from(["\n", "\r\n"]))
    body = "".join(json.dumps(c, ensure_ascii=draw(st.booleans())) + end for c in chunks)
    return path, (body[: -len(end)] if draw(st.booleans()) else body).encode()


@GENERATED
@given(ollama_streams())
def test_generated_ollama_streams_map_like_the_client_accumulation(case: tuple[str, bytes]) -> None:
    path, stream = case
    req = b'{"model":"m","options":{"temperature":0.5}}'
    streamed = must(parse(OLLAMA_HOST, path, req, stream))
    whole = must(parse(OLLAMA_HOST, path, req, whole_body(ollama_client_final(path, stream))))
    assert streamed.reassembled_from_stream and not whole.reassembled_from_stream
    assert record_fields(streamed) == record_fields(whole)


# --- AWS Bedrock ConverseStream ---------------------------------------------------------------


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
