"""Google generateContent (Gemini API and Vertex AI): mapping, both stream
forms, and the google-genai client's own reading of the same bytes."""

from __future__ import annotations

import json
from typing import Any

import pytest
from google.genai import types

from google_genai_oracle import (
    GEMINI_HOST,
    VERTEX_HOST,
    accumulate,
    client_stream,
    expected,
    fake_google,
    json_array_stream,
    observed,
)
from llm_exchanges import fixture, messages, must, parse, record_fields
from velmor_sdk._velmor_native.protocol import LlmSemantics

GEMINI_PATH = "/v1beta/models/gemini-2.5-flash:generateContent"
GEMINI_STREAM_PATH = "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse"
VERTEX_PATH = "/v1beta1/projects/proj/locations/us-central1/publishers/google/models/gemini-2.5-flash:generateContent"


def gemini(req: Any = b"", resp: Any = b"", path: str = GEMINI_PATH) -> LlmSemantics:
    return must(parse(GEMINI_HOST, path, req, resp))


def candidate(*parts: Any, **extra: Any) -> dict[str, Any]:
    return {"content": {"role": "model", "parts": list(parts)}, **extra}


def output_parts(*parts: Any) -> list[dict[str, Any]]:
    return messages(gemini(resp={"candidates": [candidate(*parts)]}).output_messages)[0]["parts"]


def input_parts(*parts: Any) -> list[dict[str, Any]]:
    return messages(gemini({"contents": [{"role": "user", "parts": list(parts)}]}).input_messages)[0]["parts"]


# --- against the client -------------------------------------------------------------------


@pytest.mark.parametrize(("host", "path"), [(GEMINI_HOST, GEMINI_PATH), (VERTEX_HOST, VERTEX_PATH)])
def test_response_fixture_reads_as_the_client_reads_it(host: str, path: str) -> None:
    body = fixture("gemini_response.json")
    client_view = expected(types.GenerateContentResponse.model_validate_json(body))
    record = must(parse(host, path, fixture("gemini_request.json"), body))
    assert observed(record) == client_view
    assert client_view.calls and client_view.thoughts[0] and client_view.cache_read_input_tokens


def test_request_fixture_as_the_client_sent_it() -> None:
    # The client's own bytes: snake_case members ("mime_type", "include_thoughts") among camelCase ones.
    request = fixture("gemini_request.json")
    assert b'"mime_type"' in request
    pixel = json.loads(request)["contents"][0]["parts"][1]["inlineData"]["data"]
    record = gemini(request, fixture("gemini_response.json"))
    assert messages(record.input_messages) == [
        {"role": "user", "parts": [
            {"type": "text", "content": "What's the weather in Paris? Here is the map."},
            {"type": "blob", "modality": "image", "mime_type": "image/png", "content": pixel}]},
        {"role": "assistant", "parts": [
            {"type": "tool_call", "name": "get_weather", "arguments": {"city": "Paris", "unit": "c"}}]},
        {"role": "user", "parts": [{"type": "tool_call_response", "response": {"sky": "clear", "temp": 18}}]},
    ]  # fmt: skip
    assert messages(record.system_instructions) == [{"type": "text", "content": "You are a terse weather assistant."}]
    assert (record.temperature, record.top_p, record.top_k, record.max_tokens) == (0.4, 0.9, 32.0, 256)
    assert (record.choice_count, record.seed, record.stop_sequences) == (1, 7, ["END"])
    assert (record.provider, record.operation, record.request_model) == (
        "gcp.gemini",
        "generate_content",
        "gemini-2.5-flash",
    )
    assert record.stream is False and not record.input_messages_has_unmapped


def test_vertex_request_reads_as_the_gemini_one() -> None:
    vertex = must(parse(VERTEX_HOST, VERTEX_PATH, fixture("vertex_request.json"), fixture("gemini_response.json")))
    assert vertex.provider == "gcp.vertex_ai"
    same = gemini(fixture("gemini_request.json"), fixture("gemini_response.json"))
    assert {**record_fields(vertex), "provider": ""} == {**record_fields(same), "provider": ""}


def test_stream_fixture_reads_as_the_client_accumulates_it() -> None:
    stream = fixture("gemini_stream_response.sse")
    with fake_google() as fake:
        chunks = client_stream(fake, stream)
    whole = types.GenerateContentResponse.model_validate(accumulate(chunks))
    record = gemini(fixture("gemini_stream_request.json"), stream, GEMINI_STREAM_PATH)
    assert record.reassembled_from_stream and record.stream is True
    assert observed(record) == expected(whole)
    assert expected(whole).calls and expected(whole).thoughts[0] and record.input_tokens == 312


def test_json_array_stream_folds_as_the_event_stream() -> None:
    path = "/v1beta/models/gemini-2.5-flash:streamGenerateContent"
    request = fixture("gemini_stream_request.json")
    from_events = gemini(request, fixture("gemini_stream_response.sse"), GEMINI_STREAM_PATH)
    from_array = gemini(request, fixture("gemini_stream_response.json"), path)
    assert from_array.reassembled_from_stream
    assert from_array.decoded_response == from_events.decoded_response
    assert record_fields(from_array) == record_fields(from_events)


# --- dispatch -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("host", "path", "provider", "model"),
    [
        (GEMINI_HOST, "/v1/models/gemini-2.0-flash:generateContent", "gcp.gemini", "gemini-2.0-flash"),
        (GEMINI_HOST, "/v1beta/models/gemini-2.0-flash:streamGenerateContent?alt=sse", "gcp.gemini", "gemini-2.0-flash"),
        ("127.0.0.1:8080", "/v1beta/tunedModels/my-tune:generateContent", "gcp.gemini", None),
        (VERTEX_HOST, VERTEX_PATH, "gcp.vertex_ai", "gemini-2.5-flash"),
        ("aiplatform.googleapis.com", "/v1/publishers/google/models/gemini-2.5-pro:streamGenerateContent?alt=sse",
         "gcp.vertex_ai", "gemini-2.5-pro"),
        (VERTEX_HOST, "/v1/projects/p/locations/us-central1/endpoints/1234:generateContent", "gcp.vertex_ai", None),
        (VERTEX_HOST, "/v1/projects/p/locations/us-central1/endpoints/1234:streamGenerateContent", "gcp.vertex_ai", None),
        (VERTEX_HOST, "/v1/projects/p/locations/global/publishers/google/models/gemini%2Dx:generateContent",
         "gcp.vertex_ai", "gemini-x"),
    ],
)  # fmt: skip
def test_provider_and_model_from_the_path(host: str, path: str, provider: str, model: str | None) -> None:
    record = must(parse(host, path, b"{}", {"candidates": [candidate({"text": "hi"}, finishReason="STOP")]}))
    assert (record.provider, record.operation, record.request_model) == (provider, "generate_content", model)
    assert record.stream is (":stream" in path)
    assert messages(record.output_messages)[0]["parts"] == [{"type": "text", "content": "hi"}]


# --- response -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("reason", "otel"),
    [("STOP", "stop"), ("MAX_TOKENS", "length"), ("SAFETY", "content_filter"), ("RECITATION", "content_filter"),
     ("PROHIBITED_CONTENT", "content_filter"), ("SPII", "content_filter"), ("BLOCKLIST", "content_filter"),
     ("MALFORMED_FUNCTION_CALL", "error"), ("OTHER", "OTHER"), ("LANGUAGE", "LANGUAGE")],
)  # fmt: skip
def test_finish_reasons(reason: str, otel: str) -> None:
    record = gemini(resp={"candidates": [candidate({"text": "hi"}, finishReason=reason)]})
    assert record.finish_reasons == [reason]
    assert messages(record.output_messages)[0]["finish_reason"] == otel


def test_every_candidate_is_an_output_message() -> None:
    record = gemini(resp={"candidates": [candidate({"text": "a"}, finishReason="STOP", index=0),
                                         candidate({"text": "b"}, finishReason="MAX_TOKENS", index=1)]})  # fmt: skip
    assert record.finish_reasons == ["STOP", "MAX_TOKENS"]
    assert [m["parts"][0]["content"] for m in messages(record.output_messages)] == ["a", "b"]


@pytest.mark.parametrize(
    ("part", "mapped", "unmapped"),
    [
        ({"text": "why", "thought": True}, {"type": "reasoning", "content": "why"}, False),
        ({"text": "", "thoughtSignature": "c2ln"}, None, False),
        ({"thoughtSignature": "c2ln"}, None, False),
        ({"functionCall": {"id": "c1", "name": "f", "args": {"b": 1, "a": 2}}},
         {"type": "tool_call", "id": "c1", "name": "f", "arguments": {"a": 2, "b": 1}}, False),
        ({"function_call": {"name": "f"}}, {"type": "tool_call", "name": "f", "arguments": None}, False),
        ({"inlineData": {"mimeType": "audio/wav", "data": "UklGRg=="}},
         {"type": "blob", "modality": "audio", "mime_type": "audio/wav", "content": "UklGRg=="}, False),
        ({"inline_data": {"data": "AAAA"}}, {"type": "blob", "modality": "document", "content": "AAAA"}, False),
        ({"fileData": {"mimeType": "video/mp4", "fileUri": "gs://b/v.mp4"}},
         {"type": "uri", "modality": "video", "uri": "gs://b/v.mp4"}, False),
        ({"executableCode": {"language": "PYTHON", "code": "print(1)"}}, {"type": "executableCode"}, True),
        ("not a part", {"type": ""}, True),
    ],
)  # fmt: skip
def test_response_parts(part: Any, mapped: dict[str, Any] | None, unmapped: bool) -> None:
    record = gemini(resp={"candidates": [candidate(part, finishReason="STOP")]})
    assert messages(record.output_messages)[0]["parts"] == ([mapped] if mapped else [])
    assert record.output_messages_has_unmapped is unmapped


def test_usage_and_identity() -> None:
    usage = {"promptTokenCount": 10, "candidatesTokenCount": 4, "cachedContentTokenCount": 3,
             "thoughtsTokenCount": 2, "totalTokenCount": 16}  # fmt: skip
    record = gemini(resp={"usageMetadata": usage, "modelVersion": "gemini-2.5-pro-002", "responseId": "r1"})
    assert (record.input_tokens, record.output_tokens, record.cache_read_input_tokens) == (10, 4, 3)
    assert (record.reasoning_output_tokens, record.cache_creation_input_tokens) == (2, None)
    assert (record.response_model, record.response_id, record.output_messages) == ("gemini-2.5-pro-002", "r1", None)


# --- request ------------------------------------------------------------------------------


def test_snake_case_request_reads_as_camel_case() -> None:
    camel = {
        "contents": [
            {
                "role": "user",
                "parts": [
                    {"inlineData": {"mimeType": "image/png", "data": "AA=="}},
                    {"functionResponse": {"name": "f", "response": {"x": 1}}},
                ],
            }
        ],
        "systemInstruction": {"parts": [{"text": "sys"}]},
        "generationConfig": {
            "topP": 0.5,
            "topK": 4,
            "maxOutputTokens": 9,
            "candidateCount": 2,
            "stopSequences": ["x"],
            "presencePenalty": 0.1,
            "frequencyPenalty": 0.2,
        },
    }
    snake = {"contents": [{"role": "user", "parts": [{"inline_data": {"mime_type": "image/png", "data": "AA=="}},
                                                      {"function_response": {"name": "f", "response": {"x": 1}}}]}],
             "system_instruction": {"parts": [{"text": "sys"}]},
             "generation_config": {"top_p": 0.5, "top_k": 4, "max_output_tokens": 9, "candidate_count": 2,
                                   "stop_sequences": ["x"], "presence_penalty": 0.1, "frequency_penalty": 0.2}}  # fmt: skip
    a, b = gemini(camel), gemini(snake)
    assert record_fields(a) == record_fields(b)
    assert (a.top_p, a.top_k, a.max_tokens, a.choice_count, a.stop_sequences) == (0.5, 4.0, 9, 2, ["x"])
    assert (a.presence_penalty, a.frequency_penalty) == (0.1, 0.2)
    assert a.input_messages is not None and a.system_instructions == '[{"content":"sys","type":"text"}]'


@pytest.mark.parametrize(
    "request_body",
    [
        {"generationConfig": {"topP": 0.5}, "generation_config": {"top_p": 0.5}},
        {"generationConfig": {"topP": 0.5, "top_p": 0.5}},
        {"generationConfig": {"maxOutputTokens": 1.5}},
        {"generationConfig": {"stopSequences": ["a", 1]}},
        {"contents": {"role": "user"}},
    ],
)
def test_a_spoilt_request_fills_nothing(request_body: Any) -> None:
    record = gemini({**request_body, "systemInstruction": {"parts": [{"text": "s"}]}})
    assert (record.top_p, record.max_tokens, record.stop_sequences, record.system_instructions) == (None,) * 4


def test_roles_and_text_system_instruction() -> None:
    record = gemini({"contents": [{"parts": [{"text": "a"}]}, {"role": "model", "parts": [{"text": "b"}]},
                                  {"role": "function", "parts": [{"text": "c"}]}],
                     "system_instruction": "plain text"})  # fmt: skip
    assert [m["role"] for m in messages(record.input_messages)] == ["user", "assistant", "function"]
    assert messages(record.system_instructions) == [{"type": "text", "content": "plain text"}]


# --- streams ------------------------------------------------------------------------------


def text_chunk(text: str, **extra: Any) -> dict[str, Any]:
    return {"candidates": [candidate({"text": text}, **extra)]}


def test_array_truncated_mid_chunk_keeps_the_whole_chunks() -> None:
    array = json_array_stream([text_chunk("Hel"), text_chunk("lo", finishReason="STOP")])
    path = "/v1beta/models/m:streamGenerateContent"
    cut = gemini(b"{}", array[: array.rindex(b"STOP")], path)
    assert cut.reassembled_from_stream and cut.finish_reasons is None
    assert messages(cut.output_messages)[0]["parts"] == [{"type": "text", "content": "Hel"}]


def test_a_whole_response_on_a_stream_path_is_not_a_stream() -> None:
    record = gemini(b"{}", text_chunk("hi", finishReason="STOP"), "/v1beta/models/m:streamGenerateContent")
    assert not record.reassembled_from_stream and record.finish_reasons == ["STOP"]


def test_stream_joins_texts_by_candidate_and_thought() -> None:
    chunks = [
        {"candidates": [candidate({"text": "t1", "thought": True}, index=0), candidate({"text": "x"}, index=1)]},
        {"candidates": [candidate({"text": "t2", "thought": True}, index=0), candidate({"text": "y"}, index=1)]},
        {"candidates": [candidate({"text": "a"}, index=0)]},
        {"candidates": [candidate({"functionCall": {"name": "f", "args": {}}}, index=0)]},
        {"candidates": [candidate({"text": "b"}, finishReason="STOP", index=0),
                        candidate({"text": "z"}, finishReason="MAX_TOKENS", index=1)]},
        "not json",
        {"usageMetadata": {"promptTokenCount": 1}, "modelVersion": "v1", "responseId": "r1"},
        {"usageMetadata": {"promptTokenCount": 5, "candidatesTokenCount": 2}, "modelVersion": "v2"},
    ]  # fmt: skip
    stream = "".join(f"data: {c if isinstance(c, str) else json.dumps(c)}\n\n" for c in chunks).encode()
    record = gemini(b"{}", stream, GEMINI_STREAM_PATH)
    out = messages(record.output_messages)
    assert out[0]["parts"] == [{"type": "reasoning", "content": "t1t2"}, {"type": "text", "content": "a"},
                               {"type": "tool_call", "name": "f", "arguments": {}}, {"type": "text", "content": "b"}]  # fmt: skip
    assert out[1]["parts"] == [{"type": "text", "content": "xyz"}]
    assert record.finish_reasons == ["STOP", "MAX_TOKENS"]
    assert (record.input_tokens, record.output_tokens, record.response_model, record.response_id) == (5, 2, "v2", "r1")


# --- hostile bodies -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "response",
    [
        b"", b"[", b"[{", b"[}", b"[]", b"[1,2]", b"[[[[", b'["\\', b"{", b"null", b"\xff\xfe",
        b'{"candidates":[{"content":{"parts":[{"text":"\xff"}]}}]}',
        b'[{"candidates":[{"content":{"parts":[{"text":"\xc3"}]}}]}]',
        b'{"candidates":{"a":1}}', b'{"candidates":[1]}', b'{"candidates":[{"content":[]}]}',
        b'{"candidates":[{"content":{"parts":{}}}]}', b'{"candidates":[{"finishReason":7}]}',
        b'{"usageMetadata":{"promptTokenCount":1e400}}', b'{"usageMetadata":{"promptTokenCount":99999999999999999999}}',
        b'{"usageMetadata":{"promptTokenCount":-1}}', b'{"usageMetadata":[]}', b'{"modelVersion":{}}',
        b'[{"candidates":[{"index":99999999999999999999,"content":{"parts":[{"text":"a"}]}}]}]',
        b'[{"candidates":[{"index":-5,"content":{"parts":[{"text":"a"}]}}]},{"candidates":"x"}]',
        b"[" + b"[" * 10000, b'[{"a":' * 5000, b"data: {\"candidates\":[[[[\n\n",
    ],
)  # fmt: skip
@pytest.mark.parametrize("path", [GEMINI_PATH, GEMINI_STREAM_PATH])
def test_hostile_responses_never_raise(response: bytes, path: str) -> None:
    record = parse(GEMINI_HOST, path, b'{"contents":[{"parts":[{"text":"\xff"}]}],"generationConfig":[]}', response)
    assert record is not None and record.provider == "gcp.gemini"
