"""AWS Bedrock Runtime exchanges (Converse, ConverseStream, InvokeModel,
InvokeModelWithResponseStream) read into LlmSemantics. The official boto3
client, talking to a fake endpoint on 127.0.0.1, is the oracle: what it parses
from a response (and the events it yields from a stream) is what our record
must say; botocore's own event-stream parser checks the framing we build."""

from __future__ import annotations

import base64
import json
from typing import Any

import pytest

import aws_event_stream
from bedrock_exchanges import (
    BEDROCK_HOST,
    CLAUDE,
    EVENT_STREAM,
    NOVA,
    anthropic_sse,
    converse_stream_events,
    fake_bedrock,
    fold_converse_stream,
    invoke_stream_chunks,
)
from llm_exchanges import anthropic_sdk_final, as_body, body, fixture, messages, must, parse, record_fields

QUOTED = "anthropic.claude-3-5-sonnet-20240620-v1%3A0"


def path(operation: str, model: str = QUOTED) -> str:
    return f"/model/{model}/{operation}"


def test_converse_fixture_reads_as_boto3_parses_it() -> None:
    req, resp = fixture("bedrock_converse_request.json"), fixture("bedrock_converse_response.json")
    with fake_bedrock() as (fake, client):
        fake.response = resp
        result = client.converse(modelId=CLAUDE, **json.loads(req))
        sent_path, _ = fake.requests[-1]
    record = must(parse(BEDROCK_HOST, sent_path, req, resp))
    usage = result["usage"]
    assert (record.provider, record.operation, record.request_model) == ("aws.bedrock", "chat", CLAUDE)
    assert record.finish_reasons == [result["stopReason"]]
    assert (record.input_tokens, record.output_tokens) == (usage["inputTokens"], usage["outputTokens"])
    assert (record.cache_read_input_tokens, record.cache_creation_input_tokens) == (
        usage["cacheReadInputTokens"],
        usage["cacheWriteInputTokens"],
    )
    content = result["output"]["message"]["content"]
    tool = content[2]["toolUse"]
    assert messages(record.output_messages) == [
        {
            "finish_reason": "tool_call",
            "parts": [
                {"type": "reasoning", "content": content[0]["reasoningContent"]["reasoningText"]["text"]},
                {"type": "text", "content": content[1]["text"]},
                {"type": "tool_call", "id": tool["toolUseId"], "name": tool["name"], "arguments": tool["input"]},
            ],
            "role": "assistant",
        }
    ]
    # The request as the client sent it: blobs travel base64-encoded, as sent.
    sent = json.loads(req)
    image = sent["messages"][0]["content"][1]["image"]["source"]["bytes"]
    assert messages(record.input_messages)[0]["parts"][1] == {
        "type": "blob",
        "modality": "image",
        "mime_type": "image/png",
        "content": image,
    }
    assert messages(record.input_messages)[0]["parts"][2]["mime_type"] == "application/pdf"
    assert messages(record.input_messages)[2] == {
        "role": "user",
        "parts": [{"type": "tool_call_response", "id": "tooluse_prev", "response": [{"text": "Zürich"}]}],
    }
    assert messages(record.system_instructions) == [{"type": "text", "content": "You are a terse assistant."}]
    assert (record.max_tokens, record.temperature, record.top_p, record.top_k) == (512, 0.3, 0.9, 40.0)
    assert record.stop_sequences == ["\n\nHuman:"]
    assert not (record.input_messages_has_unmapped or record.output_messages_has_unmapped)


def test_invoke_fixture_reads_as_boto3_and_the_anthropic_client_parse_it() -> None:
    req, resp = fixture("bedrock_invoke_request.json"), fixture("bedrock_invoke_response.json")
    with fake_bedrock() as (fake, client):
        fake.response = resp
        result = json.loads(client.invoke_model(modelId=CLAUDE, body=req)["body"].read())
        sent_path, sent_body = fake.requests[-1]
    assert sent_body == req
    record = must(parse(BEDROCK_HOST, sent_path, req, resp))
    # Read through the Anthropic mapping, reported as served by Bedrock.
    anthropic_record = must(parse("api.anthropic.com", "/v1/messages", req, resp))
    assert record.provider == "aws.bedrock" and record.request_model == CLAUDE
    assert (record.response_id, record.response_model) == (result["id"], result["model"])
    assert record.finish_reasons == [result["stop_reason"]]
    fields = record_fields(record)
    expected = record_fields(anthropic_record)
    for name in ("provider", "request_model"):
        fields.pop(name), expected.pop(name)
    assert fields == expected


def test_converse_stream_fixture_maps_like_the_boto3_events_folded() -> None:
    req, stream = fixture("bedrock_converse_stream_request.json"), fixture("bedrock_converse_stream_response.bin")
    with fake_bedrock() as (fake, client):
        fake.response, fake.content_type = stream, EVENT_STREAM
        events = list(client.converse_stream(modelId=CLAUDE, **json.loads(req))["stream"])
    whole = body(fold_converse_stream(events))
    streamed = must(parse(BEDROCK_HOST, path("converse-stream"), req, stream))
    plain = must(parse(BEDROCK_HOST, path("converse-stream"), req, whole))
    assert streamed.reassembled_from_stream and not plain.reassembled_from_stream
    assert record_fields(streamed) == record_fields(plain)
    # And the stream is the whole response the plain fixture holds.
    converse = must(parse(BEDROCK_HOST, path("converse"), req, fixture("bedrock_converse_response.json")))
    assert record_fields(streamed) == record_fields(converse)


def test_invoke_stream_fixture_maps_like_the_anthropic_accumulation() -> None:
    req, stream = fixture("bedrock_invoke_stream_request.json"), fixture("bedrock_invoke_stream_response.bin")
    with fake_bedrock() as (fake, client):
        fake.response, fake.content_type = stream, EVENT_STREAM
        chunks = [json.loads(e["chunk"]["bytes"]) for e in client.invoke_model_with_response_stream(modelId=CLAUDE, body=req)["body"]]  # fmt: skip
    whole = as_body(anthropic_sdk_final(anthropic_sse(chunks)))
    streamed = must(parse(BEDROCK_HOST, path("invoke-with-response-stream"), req, stream))
    plain = must(parse(BEDROCK_HOST, path("invoke-with-response-stream"), req, whole))
    assert streamed.reassembled_from_stream
    assert record_fields(streamed) == record_fields(plain)
    assert streamed.output_messages is not None and streamed.input_tokens == 380


# --- other model families through InvokeModel ----------------------------------------------

NOVA_REQUEST = {"messages": [{"role": "user", "content": [{"text": "hi"}]}], "inferenceConfig": {"temperature": 0.5}}
NOVA_RESPONSE = {
    "output": {"message": {"role": "assistant", "content": [{"text": "hello"}]}},
    "stopReason": "end_turn",
    "usage": {"inputTokens": 3, "outputTokens": 2},
}
LLAMA_REQUEST = {"prompt": "hi", "max_gen_len": 64, "temperature": 0.5, "top_p": 0.9}
LLAMA_CHUNKS = [{"generation": "hel", "stop_reason": None}, {"generation": "lo", "stop_reason": "stop"}]


@pytest.mark.parametrize(
    ("req", "resp", "chunks"),
    [
        (NOVA_REQUEST, body(NOVA_RESPONSE), None),
        (LLAMA_REQUEST, body({"generation": "hello", "stop_reason": "stop", "prompt_token_count": 2}), None),
        (LLAMA_REQUEST, invoke_stream_chunks(LLAMA_CHUNKS), LLAMA_CHUNKS),
        (LLAMA_REQUEST, invoke_stream_chunks(LLAMA_CHUNKS[:1]), LLAMA_CHUNKS[:1]),
    ],
    ids=["nova", "llama", "llama_stream", "llama_one_chunk"],
)
def test_invoke_of_another_family_gives_the_frame_alone(req: Any, resp: bytes, chunks: list[Any] | None) -> None:
    operation = "invoke" if chunks is None else "invoke-with-response-stream"
    record = must(parse(BEDROCK_HOST, path(operation, NOVA), req, resp))
    fields = record_fields(record)
    assert (fields.pop("provider"), fields.pop("operation"), fields.pop("request_model")) == (
        "aws.bedrock",
        "chat",
        NOVA,
    )
    assert fields.pop("output_type") == "text"
    assert not any(fields.values())
    if chunks is not None:
        # The decoded chunks, one per line.
        assert record.decoded_response == b"\n".join(json.dumps(c, separators=(",", ":")).encode() for c in chunks)


def test_invoke_stream_without_a_request_is_still_read_as_anthropic() -> None:
    stream = fixture("bedrock_invoke_stream_response.bin")
    record = must(parse(BEDROCK_HOST, path("invoke-with-response-stream"), b"", stream))
    assert record.finish_reasons == ["tool_use"] and record.input_tokens == 380 and record.input_messages is None


# --- broken and hostile streams ----------------------------------------------------------------

CONVERSE_EVENTS = [
    ("messageStart", {"role": "assistant"}),
    ("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"text": "Hel"}}),
    ("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"text": "lo"}}),
    ("contentBlockStop", {"contentBlockIndex": 0}),
    ("messageStop", {"stopReason": "end_turn"}),
    ("metadata", {"usage": {"inputTokens": 5, "outputTokens": 2, "totalTokens": 7}, "metrics": {"latencyMs": 9}}),
]


def converse_parts(record: Any) -> list[Any]:
    out = messages(record.output_messages)
    return out[0]["parts"] if out else []


def test_every_cut_of_a_converse_stream_gives_the_events_before_the_cut() -> None:
    stream = converse_stream_events(CONVERSE_EVENTS)
    sizes = [len(converse_stream_events(CONVERSE_EVENTS[: n + 1])) for n in range(len(CONVERSE_EVENTS))]
    for cut in range(len(stream) + 1):
        record = must(parse(BEDROCK_HOST, path("converse-stream"), b"{}", stream[:cut]))
        whole = sum(1 for size in sizes if size <= cut)
        assert record.reassembled_from_stream == (whole > 0)
        if whole >= 3:
            assert converse_parts(record) == [{"type": "text", "content": "Hello"}]
        assert (record.finish_reasons == ["end_turn"]) == (whole >= 5)
        assert (record.input_tokens == 5) == (whole >= 6)


def flip(data: bytes, at: int) -> bytes:
    return data[:at] + bytes([data[at] ^ 0x01]) + data[at + 1 :]


def test_a_corrupt_message_ends_the_stream_with_what_came_before() -> None:
    head = converse_stream_events(CONVERSE_EVENTS[:3])
    tail = converse_stream_events(CONVERSE_EVENTS[3:])
    # A bit flipped in the prelude CRC, in the payload, and in the message CRC of the fourth message.
    for at in (9, 40, len(aws_event_stream.event(*CONVERSE_EVENTS[3])) - 1):
        record = must(parse(BEDROCK_HOST, path("converse-stream"), b"{}", head + flip(tail, at)))
        assert record.reassembled_from_stream
        assert converse_parts(record) == [{"type": "text", "content": "Hello"}]
        assert record.finish_reasons is None and record.input_tokens is None


def test_an_exception_event_gives_a_partial_record() -> None:
    stream = converse_stream_events(CONVERSE_EVENTS[:3]) + aws_event_stream.exception(
        "throttlingException", "Too many requests"
    )
    with fake_bedrock() as (fake, client):
        fake.response, fake.content_type = stream, EVENT_STREAM
        seen = []
        with pytest.raises(Exception, match="Too many requests"):
            for event in client.converse_stream(modelId=CLAUDE, messages=[])["stream"]:
                seen.append(event)
    record = must(parse(BEDROCK_HOST, path("converse-stream"), b"{}", stream))
    assert converse_parts(record) == [{"type": "text", "content": "Hello"}]
    assert record_fields(record) == record_fields(
        must(parse(BEDROCK_HOST, path("converse-stream"), b"{}", body(fold_converse_stream(seen))))
    )


HOSTILE_STREAMS = {
    "not_json_payload": [("contentBlockDelta", b"{not json")],
    "invalid_utf8": [("contentBlockDelta", b'{"contentBlockIndex":0,"delta":{"text":"\xff"}}')],
    "wrong_types": [
        ("contentBlockDelta", {"contentBlockIndex": "0", "delta": {"text": 5}}),
        ("contentBlockStart", {"contentBlockIndex": 1, "start": []}),
        ("contentBlockDelta", {"contentBlockIndex": 1, "delta": {"toolUse": {"input": 3}}}),
        ("messageStop", {"stopReason": 1}),
        ("metadata", {"usage": {"inputTokens": "5"}}),
    ],
    "huge_numbers": [
        ("contentBlockDelta", {"contentBlockIndex": 10**30, "delta": {"text": "x"}}),
        ("metadata", {"usage": {"inputTokens": 10**30, "outputTokens": -(2**63)}}),
    ],
    "tool_input_never_completes": [
        ("contentBlockStart", {"contentBlockIndex": 0, "start": {"toolUse": {"toolUseId": "t", "name": "f"}}}),
        ("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"toolUse": {"input": '{"a": '}}}),
    ],
    "unknown_events": [("somethingNew", {"x": 1}), ("contentBlockStart", {"start": {"image": {"format": "png"}}})],
}


@pytest.mark.parametrize("events", HOSTILE_STREAMS.values(), ids=HOSTILE_STREAMS.keys())
def test_hostile_converse_streams_never_raise(events: list[tuple[str, Any]]) -> None:
    stream = converse_stream_events(events)
    for operation in ("converse-stream", "invoke-with-response-stream"):
        record = must(parse(BEDROCK_HOST, path(operation), b"{}", stream))
        assert record.provider == "aws.bedrock" and record.reassembled_from_stream


def test_hostile_values_in_a_converse_stream() -> None:
    wrong = must(parse(BEDROCK_HOST, path("converse-stream"), b"{}", converse_stream_events(HOSTILE_STREAMS["wrong_types"])))  # fmt: skip
    # usage that does not read makes the folded response unreadable, as it would be whole.
    assert wrong.input_tokens is None and wrong.output_messages is None
    huge = must(parse(BEDROCK_HOST, path("converse-stream"), b"{}", converse_stream_events(HOSTILE_STREAMS["huge_numbers"])))  # fmt: skip
    assert huge.input_tokens is None and huge.output_messages is None
    unfinished = must(
        parse(
            BEDROCK_HOST,
            path("converse-stream"),
            b"{}",
            converse_stream_events(HOSTILE_STREAMS["tool_input_never_completes"]),
        )  # fmt: skip
    )
    assert converse_parts(unfinished) == [{"type": "tool_call", "id": "t", "name": "f", "arguments": '{"a": '}]
    unknown = must(parse(BEDROCK_HOST, path("converse-stream"), b"{}", converse_stream_events(HOSTILE_STREAMS["unknown_events"])))  # fmt: skip
    assert converse_parts(unknown) == [{"type": "image"}] and unknown.output_messages_has_unmapped


@pytest.mark.parametrize(
    ("req", "resp"),
    [
        ({"inferenceConfig": {"maxTokens": 1.5}, "messages": [{"role": "user", "content": [{"text": "x"}]}]}, b"{}"),
        ({"inferenceConfig": {"maxTokens": 2**64}}, b"{}"),
        ({"messages": {"role": "user"}}, b"{}"),
        ({"inferenceConfig": {"stopSequences": ["a", 1]}}, b"{}"),
        (b"\xff\xfe", b"\xff\xfe"),
        ({}, body({"output": {"message": {"content": {"text": "x"}}}, "stopReason": "end_turn"})),
        ({}, body({"output": [], "usage": {"inputTokens": 1}})),
        ({}, body({"usage": {"inputTokens": 1.0}})),
        ({}, b'{"stopReason":"end_turn","stopReason":"max_tokens"}'),
    ],
)
def test_unreadable_converse_bodies_leave_their_half_absent(req: Any, resp: bytes) -> None:
    record = must(parse(BEDROCK_HOST, path("converse"), req, resp))
    assert record.max_tokens is None and record.input_messages is None and record.stop_sequences is None
    assert record.finish_reasons is None and record.input_tokens is None and record.output_messages is None
    assert record.request_model == CLAUDE


def test_converse_content_blocks_of_every_kind() -> None:
    req = {
        "system": [{"text": "s1"}, {"guardContent": {"text": {"text": "g"}}}, {"text": ""}],
        "messages": [
            {
                "role": "user",
                "content": [
                    {"text": "look"},
                    {"image": {"format": "jpeg", "source": {"s3Location": {"uri": "s3://b/k.jpg"}}}},
                    {"video": {"format": "mp4", "source": {"bytes": "AAAA"}}},
                    {"document": {"format": "rtf", "name": "d", "source": {"bytes": "QUJD"}}},
                    {"cachePoint": {"type": "default"}},
                    {"guardContent": {"text": {"text": "g"}}},
                    {},
                ],
            },
            {"role": "assistant", "content": [{"reasoningContent": {"redactedContent": "cmVk"}}]},
        ],
        "additionalModelRequestFields": {"top_k": "40"},
    }
    resp = {
        "output": {
            "message": {
                "content": [
                    {"text": ""},
                    {"reasoningContent": {"redactedContent": "cmVk"}},
                    {"image": {"format": "png", "source": {"bytes": "AAAA"}}},
                ]
            }
        },
        "stopReason": "guardrail_intervened",
    }
    record = must(parse(BEDROCK_HOST, path("converse"), req, body(resp)))
    assert messages(record.system_instructions) == [{"type": "text", "content": "s1"}, {"type": "text", "content": ""}]
    assert messages(record.input_messages) == [
        {
            "role": "user",
            "parts": [
                {"type": "text", "content": "look"},
                {"type": "uri", "modality": "image", "uri": "s3://b/k.jpg"},
                {"type": "blob", "modality": "video", "mime_type": "video/mp4", "content": "AAAA"},
                {"type": "blob", "modality": "document", "content": "QUJD"},
                {"type": "guardContent"},
                {"type": ""},
            ],
        },
        {"role": "assistant", "parts": [{"type": "reasoning"}]},
    ]
    assert record.input_messages_has_unmapped and record.top_k is None
    assert messages(record.output_messages) == [
        {"finish_reason": "content_filter", "parts": [{"type": "reasoning"}, {"type": "image"}], "role": "assistant"}
    ]
    assert record.output_messages_has_unmapped and record.finish_reasons == ["guardrail_intervened"]


@pytest.mark.parametrize(
    ("reason", "otel"),
    [
        ("end_turn", "stop"),
        ("stop_sequence", "stop"),
        ("max_tokens", "length"),
        ("tool_use", "tool_call"),
        ("content_filtered", "content_filter"),
        ("something_new", None),
    ],
)
def test_converse_stop_reasons(reason: str, otel: str | None) -> None:
    resp = {"output": {"message": {"content": [{"text": "x"}]}}, "stopReason": reason}
    record = must(parse(BEDROCK_HOST, path("converse"), b"{}", body(resp)))
    assert record.finish_reasons == [reason]
    assert messages(record.output_messages)[0].get("finish_reason") == otel


def test_invoke_stream_chunks_that_do_not_decode_are_passed_over() -> None:
    garbage = b"".join(
        aws_event_stream.event("chunk", payload)
        for payload in ({"bytes": "not base64!"}, {"bytes": 5}, {"bytes": base64.b64encode(b"\xff").decode()}, b"[")
    )
    stream = garbage + fixture("bedrock_invoke_stream_response.bin")
    record = must(parse(BEDROCK_HOST, path("invoke-with-response-stream"), b"{}", stream))
    clean = must(parse(BEDROCK_HOST, path("invoke-with-response-stream"), b"{}", fixture("bedrock_invoke_stream_response.bin")))  # fmt: skip
    assert record.reassembled_from_stream and record.finish_reasons == ["tool_use"]
    assert record_fields(record) == record_fields(clean)
