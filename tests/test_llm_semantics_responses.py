"""The OpenAI Responses API (POST /v1/responses), plain and streamed."""

from __future__ import annotations

import json
from typing import Any

import pytest

from llm_exchanges import (
    ANTHROPIC_HOST,
    OPENAI_HOST,
    RESPONSES_PATH,
    as_body,
    decoded,
    fixture,
    messages,
    must,
    openai_responses_final,
    parse,
    record_fields,
    sse,
)
from velmor_sdk._velmor_native.protocol import LlmSemantics


def responses(req: Any = b"", resp: Any = b"", host: str = OPENAI_HOST) -> LlmSemantics:
    return must(parse(host, RESPONSES_PATH, req, resp))


def response(output: list[Any], status: str = "completed", **extra: Any) -> dict[str, Any]:
    return {"id": "resp_1", "object": "response", "model": "gpt-4.1", "status": status, "output": output, **extra}


def message(*content: dict[str, Any]) -> dict[str, Any]:
    return {"id": "msg_1", "type": "message", "role": "assistant", "status": "completed", "content": list(content)}


def test_plain_fixture() -> None:
    record = responses(fixture("responses_request.json"), fixture("responses_response.json"))
    assert (record.provider, record.operation, record.reassembled_from_stream) == ("openai", "chat", False)
    assert (record.response_id, record.response_model) == (
        "resp_67ccd2bed1ec8190b14f964abc054267",
        "gpt-4.1-2025-04-14",
    )
    assert (
        record.input_tokens,
        record.output_tokens,
        record.cache_read_input_tokens,
        record.reasoning_output_tokens,
    ) == (412, 96, 256, 48)
    assert record.cache_creation_input_tokens is None
    assert (record.request_model, record.temperature, record.top_p, record.max_tokens, record.stream) == (
        "gpt-4.1",
        0.3,
        0.9,
        400,
        None,
    )
    assert record.finish_reasons == ["completed"]
    assert messages(record.output_messages) == [{
        "finish_reason": "tool_call",
        "parts": [
            {"type": "reasoning", "content": "**Weather lookup**\n\nThe user wants Zürich's weather; call the tool."},
            {"type": "server_tool_call", "id": "ws_67cc1fe5", "name": "web_search", "server_tool_call": {"query": "weather Zürich", "type": "search"}},
            {"type": "text", "content": "Checking Zürich now."},
            {"type": "tool_call", "id": "call_12345xyz", "name": "get_weather", "arguments": {"city": "Zürich"}},
        ],
        "role": "assistant",
    }]  # fmt: skip
    assert messages(record.system_instructions) == [
        {"type": "text", "content": "You are a weather bot."},
        {"type": "text", "content": "Answer in one sentence."},
    ]
    assert messages(record.input_messages) == [
        {"role": "user", "parts": [
            {"type": "text", "content": "What's the weather where this was taken?"},
            {"type": "blob", "modality": "image", "mime_type": "image/png", "content": "iVBORw0KGgo="},
            {"type": "file", "modality": "document", "file_id": "file-6F2ksmvXxt4VdoqmHRw6kL"}]},
        {"role": "assistant", "parts": [{"type": "reasoning", "content": "Need the location first."}]},
        {"role": "assistant", "parts": [{"type": "tool_call", "id": "call_prev", "name": "locate", "arguments": {"photo": 1}}]},
        {"role": "tool", "parts": [{"type": "tool_call_response", "id": "call_prev", "response": "Zürich"}]},
    ]  # fmt: skip
    assert not (record.tool_args_unparsed or record.input_messages_has_unmapped or record.output_messages_has_unmapped)


@pytest.mark.parametrize("host", [OPENAI_HOST, ANTHROPIC_HOST, "127.0.0.1:8000", ""])
@pytest.mark.parametrize("path", ["/v1/responses", "/openai/v1/responses?api-version=preview"])
def test_the_path_names_the_api_whatever_the_host(host: str, path: str) -> None:
    record = must(parse(host, path, {"model": "m"}, response([message({"type": "output_text", "text": "hi"})])))
    assert (record.provider, record.operation, record.request_model) == ("openai", "chat", "m")
    assert messages(record.output_messages)[0]["parts"] == [{"type": "text", "content": "hi"}]
    frame = must(parse(host, path, b"", b"not json"))
    assert (frame.provider, frame.decoded_response, frame.output_messages) == ("openai", b"not json", None)


@pytest.mark.parametrize(
    ("extra", "output", "raw", "otel"),
    [
        ({}, [message({"type": "output_text", "text": "x"})], "completed", "stop"),
        ({}, [{"type": "function_call", "call_id": "c", "name": "f", "arguments": "{}"}], "completed", "tool_call"),
        (
            {"status": "incomplete", "incomplete_details": {"reason": "max_output_tokens"}},
            [],
            "max_output_tokens",
            "length",
        ),
        (
            {"status": "incomplete", "incomplete_details": {"reason": "content_filter"}},
            [],
            "content_filter",
            "content_filter",
        ),
        ({"status": "failed", "error": {"code": "server_error", "message": "boom"}}, [], "failed", "error"),
        ({"status": "cancelled"}, [], "cancelled", None),
    ],
)
def test_finish_reason_from_status(extra: dict[str, Any], output: list[Any], raw: str, otel: str | None) -> None:
    record = responses(resp={**response(output), **extra})
    assert record.finish_reasons == [raw]
    out = messages(record.output_messages)
    assert (out[0].get("finish_reason") if out else None) == otel


@pytest.mark.parametrize(
    ("item", "parts", "unmapped"),
    [
        (message({"type": "output_text", "text": ""}, {"type": "refusal", "refusal": "I can't."}), [{"type": "text", "content": "I can't."}], False),
        (message({"type": "output_audio", "data": "x"}), [{"type": "output_audio"}], True),
        ({"type": "reasoning", "id": "rs", "summary": [], "encrypted_content": "gAAAA"}, [{"type": "reasoning"}], False),
        ({"type": "reasoning", "summary": [{"type": "summary_text", "text": "a"}, {"type": "summary_text", "text": "b"}]},
         [{"type": "reasoning", "content": "a"}, {"type": "reasoning", "content": "b"}], False),
        ({"type": "file_search_call", "id": "fs", "queries": ["q"], "status": "completed", "results": [{"file_id": "f", "score": 0.5}]},
         [{"type": "server_tool_call", "id": "fs", "name": "file_search", "server_tool_call": ["q"]},
          {"type": "server_tool_call_response", "id": "fs", "server_tool_call_response": [{"file_id": "f", "score": 0.5}]}], False),
        ({"type": "web_search_call", "status": "completed"}, [{"type": "server_tool_call", "name": "web_search", "server_tool_call": None}], False),
        ({"type": "code_interpreter_call", "id": "ci", "code": "1+1"}, [{"type": "code_interpreter_call"}], True),
        ("text", [{"type": ""}], True),
    ],
)  # fmt: skip
def test_output_items(item: Any, parts: list[Any], unmapped: bool) -> None:
    record = responses(resp=response([item], status="in_progress"))
    assert messages(record.output_messages) == [{"parts": parts, "role": "assistant"}]
    assert record.output_messages_has_unmapped is unmapped


def test_response_call_arguments_that_do_not_parse() -> None:
    call = {"type": "function_call", "call_id": "c", "name": "f", "arguments": '{"city": "Os'}
    record = responses(resp=response([call]))
    assert messages(record.output_messages)[0]["parts"] == [
        {"type": "tool_call", "id": "c", "name": "f", "arguments": '{"city": "Os'}
    ]
    assert record.tool_args_unparsed is True
    request = responses(req={"input": [call]}, resp=response([]))
    assert request.tool_args_unparsed is False
    assert messages(request.input_messages)[0]["parts"][0]["arguments"] == '{"city": "Os'


@pytest.mark.parametrize(
    ("input_", "expected", "unmapped"),
    [
        ("Tell me a joke.", [{"role": "user", "parts": [{"type": "text", "content": "Tell me a joke."}]}], False),
        ("", None, False),
        ([{"role": "user", "content": [{"type": "input_image", "image_url": "https://x/cat.png"},
                                       {"type": "input_image", "file_id": "file-1"},
                                       {"type": "input_file", "file_url": "https://x/a.pdf"},
                                       {"type": "input_file", "filename": "a.pdf", "file_data": "data:application/pdf;base64,JVBE"},
                                       {"type": "input_audio", "input_audio": {"data": "UklG", "format": "wav"}},
                                       {"type": "input_video", "url": "v"}]}],
         [{"role": "user", "parts": [{"type": "uri", "modality": "image", "uri": "https://x/cat.png"},
                                     {"type": "file", "modality": "image", "file_id": "file-1"},
                                     {"type": "uri", "modality": "document", "uri": "https://x/a.pdf"},
                                     {"type": "blob", "modality": "document", "mime_type": "application/pdf", "content": "JVBE"},
                                     {"type": "blob", "modality": "audio", "mime_type": "audio/wav", "content": "UklG"},
                                     {"type": "input_video"}]}], True),
        ([{"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": "Earlier answer."}]},
          {"type": "item_reference", "id": "msg_0"}, {"role": "critic", "content": "dropped"}],
         [{"role": "assistant", "parts": [{"type": "text", "content": "Earlier answer."}]},
          {"role": "assistant", "parts": [{"type": "item_reference"}]}], True),
    ],
)  # fmt: skip
def test_request_input(input_: Any, expected: Any, unmapped: bool) -> None:
    record = responses(req={"model": "m", "input": input_, "instructions": "Be brief."}, resp=response([]))
    assert messages(record.input_messages) == expected
    assert messages(record.system_instructions) == [{"type": "text", "content": "Be brief."}]
    assert record.input_messages_has_unmapped is unmapped


@pytest.mark.parametrize(
    "req", [{"model": "m", "max_output_tokens": 100.0}, {"model": "m", "instructions": ["x"]}, {"model": 1}, [1]]
)
def test_unreadable_request_sets_nothing(req: Any) -> None:
    record = responses(req=req, resp=response([], usage={"input_tokens": 1, "output_tokens": 2}))
    assert (record.request_model, record.max_tokens, record.input_messages) == (None, None, None)
    assert (record.input_tokens, record.output_tokens) == (1, 2)


@pytest.mark.parametrize("resp", [response([], usage={"input_tokens": 1.5}), response("x"), {"id": 1}, [response([])]])
def test_unreadable_response_sets_nothing(resp: Any) -> None:
    record = responses(req={"model": "m"}, resp=resp)
    assert (record.response_id, record.input_tokens, record.finish_reasons, record.output_messages) == (
        None,
        None,
        None,
        None,
    )
    assert record.request_model == "m"


# --- streams -------------------------------------------------------------------------------


def event(type_: str, **data: Any) -> tuple[str, dict[str, Any]]:
    return (type_, {"type": type_, **data})


def test_stream_without_a_final_response_is_rebuilt_from_its_deltas() -> None:
    created = response([], status="in_progress")
    stream = sse(
        event("response.created", response=created),
        event("response.output_item.added", output_index=1, item={"id": "fc", "type": "function_call", "call_id": "c", "name": "f", "arguments": ""}),
        event("response.function_call_arguments.delta", output_index=1, delta='{"a":'),
        event("response.output_item.added", output_index=0, item={"id": "m", "type": "message", "role": "assistant", "content": []}),
        event("response.content_part.added", output_index=0, content_index=0, part={"type": "output_text", "text": "", "annotations": []}),
        event("response.output_text.delta", output_index=0, content_index=0, delta="Hel"),
        event("response.refusal.delta", output_index=0, content_index=1, delta="No."),
        event("response.output_text.delta", output_index=0, content_index=0, delta="lo"),
        event("response.function_call_arguments.delta", output_index=1, delta="1}"),
        event("response.reasoning_summary_text.delta", output_index=2, summary_index=0, delta="thinking"),
        event("response.output_item.done", output_index=3, item={"type": "web_search_call", "id": "ws", "status": "completed"}),
        "not json",
    )  # fmt: skip
    record = responses(resp=stream)
    body = decoded(record)
    assert body["status"] == "in_progress" and body["id"] == "resp_1"
    assert body["output"] == [
        {"id": "m", "type": "message", "role": "assistant", "content": [
            {"type": "output_text", "text": "Hello", "annotations": []}, {"type": "refusal", "refusal": "No."}]},
        {"id": "fc", "type": "function_call", "call_id": "c", "name": "f", "arguments": '{"a":1}'},
        {"type": "reasoning", "summary": [{"type": "summary_text", "text": "thinking"}]},
        {"type": "web_search_call", "id": "ws", "status": "completed"},
    ]  # fmt: skip
    assert record.finish_reasons == ["in_progress"]
    assert [p["type"] for p in messages(record.output_messages)[0]["parts"]] == [
        "text",
        "text",
        "tool_call",
        "reasoning",
        "server_tool_call",
    ]


def test_final_response_without_output_takes_the_finished_items() -> None:
    item = {"id": "m", "type": "message", "role": "assistant", "status": "completed",
            "content": [{"type": "output_text", "text": "Hello", "annotations": [], "logprobs": []}]}  # fmt: skip
    final = response([], usage={"input_tokens": 3, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": 1,
                                "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 4})  # fmt: skip
    del final["output"]
    stream = sse(
        event("response.created", sequence_number=0, response=response([], status="in_progress")),
        event("response.output_item.added", sequence_number=1, output_index=0, item={**item, "status": "in_progress", "content": []}),
        event("response.content_part.added", sequence_number=2, item_id="m", output_index=0, content_index=0,
              part={"type": "output_text", "text": "", "annotations": [], "logprobs": []}),
        event("response.output_text.delta", sequence_number=3, item_id="m", output_index=0, content_index=0, delta="Hello", logprobs=[]),
        event("response.output_item.done", sequence_number=4, output_index=0, item=item),
        event("response.completed", sequence_number=5, response=final),
    )  # fmt: skip
    record = responses(resp=stream)
    assert decoded(record)["output"] == [item]
    whole = responses(resp=as_body(openai_responses_final(stream)))
    assert record_fields(record) == record_fields(whole)
    assert messages(record.output_messages)[0]["parts"] == [{"type": "text", "content": "Hello"}]


def test_last_final_response_wins_and_names_the_stream() -> None:
    stream = sse(
        event("response.completed", response=response([message({"type": "output_text", "text": "first"})])),
        event("response.failed", response=response([], status="failed")),
    )
    record = must(parse("localhost", RESPONSES_PATH, b"", stream))
    assert (record.provider, record.finish_reasons) == ("openai", ["failed"])
    assert json.loads(record.output_messages or "null") == [
        {"finish_reason": "error", "parts": [], "role": "assistant"}
    ]
