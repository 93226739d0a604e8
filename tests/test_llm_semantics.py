"""parse_llm_semantics: decoding, stream detection, provider and operation
dispatch, the record's Python surface, and the captured SDK exchanges."""

from __future__ import annotations

import gzip
import json
import sys
import zlib

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from llm_exchanges import (
    ANTHROPIC_HOST,
    CHAT_PATH,
    MESSAGES_PATH,
    OPENAI_HOST,
    anthropic_sdk_final,
    body,
    decoded,
    fixture,
    messages,
    must,
    openai_sdk_final,
    parse,
    sse,
)
from velmor_sdk._velmor_native import Limits
from velmor_sdk._velmor_native.protocol import LlmSemantics, parse_llm_semantics

OPENAI_PLAIN = {"id": "c1", "model": "gpt", "choices": [], "usage": {"prompt_tokens": 1}}
ANTHROPIC_PLAIN = {"id": "m1", "model": "claude", "content": [], "usage": {"input_tokens": 2}}


# --- dispatch ------------------------------------------------------------------


@pytest.mark.parametrize(
    ("host", "path", "resp", "provider", "operation"),
    [
        (OPENAI_HOST, "/v1/chat/completions", OPENAI_PLAIN, "openai", "chat"),
        (OPENAI_HOST, "/v1/embeddings", OPENAI_PLAIN, "openai", "embeddings"),
        (ANTHROPIC_HOST, "/v1/messages", ANTHROPIC_PLAIN, "anthropic", "chat"),
        (ANTHROPIC_HOST, "/v1/embeddings", ANTHROPIC_PLAIN, "anthropic", "embeddings"),
        ("openai.anthropic.example", "/v1/messages", ANTHROPIC_PLAIN, "openai", "chat"),  # openai tested first
        ("llm.local", "/v1/messages", {"stop_reason": "end_turn", "choices": []}, "anthropic", "chat"),
        ("llm.local", "/v1/chat/completions", {"usage": {"input_tokens": 1}}, "anthropic", "chat"),
        ("llm.local", "/v1/chat/completions", {"choices": None}, "openai", "chat"),
        ("llm.local", "/v1/embeddings", {"usage": {"prompt_tokens": 1}}, "openai", "embeddings"),
        ("llm.local", "/proxy/v1/chat/completions/x", {"choices": []}, "openai", "chat"),
    ],
)
def test_plain_dispatch(host: str, path: str, resp: object, provider: str, operation: str) -> None:
    record = must(parse(host, path, b"", resp))
    assert (record.provider, record.operation) == (provider, operation)
    assert record.output_type == "text"
    assert record.reassembled_from_stream is False
    assert record.decoded_response == body(resp)


@pytest.mark.parametrize(
    ("path", "provider", "operation", "model"),
    [
        (
            "/v1/projects/p/locations/us-east5/publishers/anthropic/models/claude-sonnet-4@20250514:rawPredict",
            "gcp.vertex_ai",
            "chat",
            "claude-sonnet-4@20250514",
        ),
        (
            "/model/anthropic.claude-3-haiku-20240307-v1%3A0/invoke",
            "aws.bedrock",
            "chat",
            "anthropic.claude-3-haiku-20240307-v1:0",
        ),
        (
            "/model/arn%3Aaws%3Abedrock%3Aus-east-1%3A1%3Afoundation-model%2Fx/converse",
            "aws.bedrock",
            "chat",
            "arn:aws:bedrock:us-east-1:1:foundation-model/x",
        ),
        ("/model/bad%2/converse", "aws.bedrock", "chat", None),
        ("/model/bad%0A/converse", "aws.bedrock", "chat", None),
        ("/v1beta/models/gemini-2.5-flash:generateContent", "gcp.gemini", "generate_content", "gemini-2.5-flash"),
        (
            "/v1/projects/p/locations/l/publishers/google/models/gemini-2.0-flash:generateContent",
            "gcp.vertex_ai",
            "generate_content",
            "gemini-2.0-flash",
        ),
        ("/api/chat", "ollama", "chat", None),
        ("/api/generate", "ollama", "text_completion", None),
    ],
)
def test_platform_paths_name_provider_and_model(path: str, provider: str, operation: str, model: str | None) -> None:
    # The path alone names these platforms, whatever the host; a model named in the path is the request's.
    record = must(parse("127.0.0.1:8080", path, b"{}", ANTHROPIC_PLAIN))
    assert (record.provider, record.operation, record.request_model) == (provider, operation, model)
    assert record.decoded_response == body(ANTHROPIC_PLAIN)


@pytest.mark.parametrize(
    ("host", "path", "resp"),
    [
        (OPENAI_HOST, "/v1/completions", OPENAI_PLAIN),  # no endpoint text
        (OPENAI_HOST, "/V1/CHAT/COMPLETIONS", OPENAI_PLAIN),  # case-sensitive
        ("llm.local", CHAT_PATH, b""),  # sniffing needs JSON
        ("llm.local", CHAT_PATH, [1, 2]),  # ... an object
        ("llm.local", CHAT_PATH, {"usage": {"total_tokens": 3}, "id": "x"}),  # ... with a telling member
        ("llm.local", CHAT_PATH, {"usage": [1]}),
    ],
)
def test_plain_dispatch_gives_none(host: str, path: str, resp: object) -> None:
    assert parse(host, path, b"", resp) is None


def test_empty_openai_response_gives_frame() -> None:
    record = must(parse(OPENAI_HOST, CHAT_PATH, b"", b""))
    assert (record.provider, record.operation, record.output_type) == ("openai", "chat", "text")
    assert record.decoded_response == b""
    assert record.reassembled_from_stream is False
    assert record.response_id is None and record.output_messages is None and record.input_tokens is None


def test_anthropic_embeddings_is_frame_only() -> None:
    record = must(parse(ANTHROPIC_HOST, "/v1/embeddings", {"model": "x"}, {"model": "y", "usage": {"input_tokens": 3}}))
    assert record.operation == "embeddings"
    assert record.response_model is None and record.input_tokens is None and record.request_model is None


@pytest.mark.parametrize(
    ("host", "stream", "provider"),
    [
        ("llm.local", sse({"x": 1}, "not json", {"choices": []}, {"type": "message_start"}), "openai"),
        ("llm.local", sse("{", {"type": "message_start", "message": {"id": "m"}}), "anthropic"),
        ("llm.local", sse(("message_start", "not json")), "anthropic"),  # the name alone decides
        (OPENAI_HOST, sse({"type": "message_start", "message": {"id": "m"}}), "openai"),
        (ANTHROPIC_HOST, sse({"choices": []}), "anthropic"),
    ],
)
def test_stream_provider(host: str, stream: bytes, provider: str) -> None:
    record = must(parse(host, "/anything", b"", stream))
    assert record.provider == provider
    assert record.operation == "chat"  # a stream on an unknown path still counts as chat
    assert record.reassembled_from_stream is True


def test_unrecognised_stream_keeps_joined_data() -> None:
    stream = b': hi\n\nevent: a\ndata: one\ndata: two\n\ndata: [DONE]\n\ndata: {"x":1}\n'
    record = must(parse("llm.local", "/v1/embeddings", b"{}", stream))
    assert record.provider == ""
    assert record.operation == "embeddings"
    assert record.decoded_response == b'one\ntwo\n[DONE]\n{"x":1}'
    assert record.reassembled_from_stream is True
    assert record.request_model is None and record.input_messages is None


def test_json_body_with_data_lines_is_not_a_stream() -> None:
    resp = b' {"choices": [],\ndata: 1}'
    record = must(parse(OPENAI_HOST, CHAT_PATH, b"", resp))
    assert record.reassembled_from_stream is False
    assert record.decoded_response == resp


# --- bounded decoding -------------------------------------------------------------


def limits(max_decoded_bytes: int) -> Limits:
    return Limits(max_decoded_bytes=max_decoded_bytes)


def test_gzip_and_zlib_bodies_are_decoded() -> None:
    plain = body(OPENAI_PLAIN)
    for packed in (gzip.compress(plain), zlib.compress(plain)):
        record = must(parse(OPENAI_HOST, CHAT_PATH, b"", packed))
        assert record.decoded_response == plain
        assert record.response_id == "c1"


def test_decoding_bound_is_exact() -> None:
    plain = body({"id": "c1", "pad": "x" * 1000})
    packed = gzip.compress(plain)
    at_bound = must(parse(OPENAI_HOST, CHAT_PATH, b"", packed, limits(len(plain))))
    assert at_bound.decoded_response == plain and at_bound.response_id == "c1"
    over = must(parse(OPENAI_HOST, CHAT_PATH, b"", packed, limits(len(plain) - 1)))
    assert over.decoded_response == packed and over.response_id is None


def test_decompression_bomb_is_cut_at_the_bound() -> None:
    bomb = gzip.compress(b"\0" * (64 * 1024 * 1024), compresslevel=9)
    record = must(parse(OPENAI_HOST, CHAT_PATH, b"", bomb, limits(1 << 20)))
    assert record.decoded_response == bomb


def test_largest_bound_does_not_wrap() -> None:
    plain = body(OPENAI_PLAIN)
    record = must(parse(OPENAI_HOST, CHAT_PATH, b"", zlib.compress(plain), limits(2**64 - 1)))
    assert record.decoded_response == plain


@pytest.mark.parametrize(
    "resp",
    [
        b"x" + b"\x9c not zlib at all",  # only the first byte is tested for zlib
        b"\x78\x9cgarbage",
        zlib.compress(b'{"id":"c1"}')[:-3],  # truncated
        gzip.compress(b'{"id":"c1"}')[:-5],  # truncated trailer
        gzip.compress(b'{"id":"c1"}')[:10] + b"\x00" * 12,  # corrupt data
        b"\x1f\x8b",
        b"\x78",
    ],
)
def test_undecodable_bodies_are_used_as_received(resp: bytes) -> None:
    record = must(parse(OPENAI_HOST, CHAT_PATH, b"", resp))
    assert record.decoded_response == resp


def test_only_the_first_gzip_member_is_decoded() -> None:
    resp = gzip.compress(b'{"id":"first"}') + gzip.compress(b'{"id":"second"}')
    record = must(parse(OPENAI_HOST, CHAT_PATH, b"", resp))
    assert record.decoded_response == b'{"id":"first"}'
    assert record.response_id == "first"


def test_request_body_is_never_decompressed() -> None:
    record = must(parse(OPENAI_HOST, CHAT_PATH, gzip.compress(body({"model": "gpt"})), OPENAI_PLAIN))
    assert record.request_model is None


class Body(bytes):
    pass


# (host, path, resp, what decoded_response holds)
KEPT_BODIES = [
    (OPENAI_HOST, CHAT_PATH, body(OPENAI_PLAIN), body(OPENAI_PLAIN)),
    (OPENAI_HOST, CHAT_PATH, b"", b""),
    (OPENAI_HOST, CHAT_PATH, gzip.compress(body(OPENAI_PLAIN)), body(OPENAI_PLAIN)),
    (OPENAI_HOST, CHAT_PATH, zlib.compress(body(OPENAI_PLAIN)), body(OPENAI_PLAIN)),
    (OPENAI_HOST, CHAT_PATH, Body(body(OPENAI_PLAIN)), body(OPENAI_PLAIN)),
    ("example.com", "/v1/chat/completions", sse({"x": 1}, {"y": 2}), b'{"x": 1}\n{"y": 2}'),
]


@pytest.mark.parametrize(("host", "path", "resp", "expected"), KEPT_BODIES)
def test_decoded_response_reads_as_a_fresh_bytes_object(host: str, path: str, resp: bytes, expected: bytes) -> None:
    record = must(parse_llm_semantics(host, path, b"", resp))
    first, second = record.decoded_response, record.decoded_response
    assert type(first) is bytes and first == second == expected
    if expected:  # b"" is a single shared object in CPython
        assert first is not second and first is not resp


@pytest.mark.parametrize(("host", "path", "resp", "expected"), KEPT_BODIES)
def test_record_keeps_its_body_after_the_caller_drops_it(host: str, path: str, resp: bytes, expected: bytes) -> None:
    resp = type(resp)(bytearray(resp))  # an object of this test's own
    record = must(parse_llm_semantics(host, path, b"", resp))
    del resp
    assert record.decoded_response == expected
    kept = record.decoded_response
    del record
    assert kept == expected


@pytest.mark.parametrize(
    ("host", "path", "resp"), [*[case[:3] for case in KEPT_BODIES if case[2]], (OPENAI_HOST, "/x", b"{}")]
)
def test_records_release_the_response(host: str, path: str, resp: bytes) -> None:
    resp = type(resp)(bytearray(resp))  # an object of this test's own
    before = sys.getrefcount(resp)
    record = parse_llm_semantics(host, path, b"", resp)
    del record
    assert sys.getrefcount(resp) == before


# --- the captured SDK exchanges -----------------------------------------------


@pytest.mark.parametrize("suffix", ["", ".gz"])
def test_openai_chat_fixture(suffix: str) -> None:
    resp = fixture("openai_chat_response.json" + suffix)
    record = must(parse(OPENAI_HOST, CHAT_PATH, fixture("openai_chat_request.json"), resp))
    expected = json.loads(fixture("openai_chat_response.json"))
    request = json.loads(fixture("openai_chat_request.json"))
    assert record.decoded_response == fixture("openai_chat_response.json")
    assert (record.response_id, record.response_model) == (expected["id"], expected["model"])
    assert record.request_model == request["model"]
    assert (record.temperature, record.top_p, record.seed, record.choice_count) == (0.2, 0.9, 7, 1)
    assert (record.frequency_penalty, record.presence_penalty) == (0.25, 0.5)
    assert record.max_tokens == request["max_completion_tokens"]
    assert record.stop_sequences == request["stop"]
    assert record.stream is None and record.top_k is None
    usage = expected["usage"]
    assert (record.input_tokens, record.output_tokens) == (usage["prompt_tokens"], usage["completion_tokens"])
    assert record.cache_read_input_tokens == usage["prompt_tokens_details"]["cached_tokens"]
    assert record.reasoning_output_tokens == 0 and record.cache_creation_input_tokens is None
    assert record.finish_reasons == ["tool_calls"]
    call = expected["choices"][0]["message"]["tool_calls"][0]
    assert messages(record.output_messages) == [
        {
            "finish_reason": "tool_call",
            "parts": [
                {"type": "text", "content": expected["choices"][0]["message"]["content"]},
                {
                    "type": "tool_call",
                    "id": call["id"],
                    "name": call["function"]["name"],
                    "arguments": json.loads(call["function"]["arguments"]),
                },
            ],
            "role": "assistant",
        }
    ]
    assert messages(record.system_instructions) == [{"type": "text", "content": "You are a terse assistant."}]
    assert messages(record.input_messages) == [
        {
            "role": "user",
            "parts": [
                {"type": "text", "content": "What is the weather where this photo was taken?"},
                {"type": "blob", "modality": "image", "mime_type": "image/png", "content": "iVBORw0KGgo="},
                {"type": "uri", "modality": "image", "uri": "https://example.com/lake.jpg"},
            ],
        },
        {
            "role": "assistant",
            "parts": [{"type": "tool_call", "id": "call_prev", "name": "locate", "arguments": {"photo": 1}}],
        },
        {"role": "tool", "parts": [{"type": "tool_call_response", "id": "call_prev", "response": "Zürich"}]},
    ]
    assert not (record.tool_args_unparsed or record.input_messages_has_unmapped or record.output_messages_has_unmapped)


@pytest.mark.parametrize("suffix", ["", ".gz"])
def test_openai_stream_fixture_matches_sdk(suffix: str) -> None:
    record = must(
        parse(
            OPENAI_HOST,
            CHAT_PATH,
            fixture("openai_stream_request.json"),
            fixture("openai_stream_response.sse" + suffix),
        )
    )
    final = openai_sdk_final(fixture("openai_stream_response.sse"))
    assert record.reassembled_from_stream is True
    assert (record.response_id, record.response_model) == (final.id, final.model)
    assert record.finish_reasons == [final.choices[0].finish_reason]
    assert (record.input_tokens, record.output_tokens) == (final.usage.prompt_tokens, final.usage.completion_tokens)
    message = final.choices[0].message
    synthesised = decoded(record)["choices"][0]["message"]
    assert synthesised["content"] == message.content
    assert [(c["id"], c["function"]["name"], c["function"]["arguments"]) for c in synthesised["tool_calls"]] == [
        (c.id, c.function.name, c.function.arguments) for c in message.tool_calls
    ]
    out = messages(record.output_messages)[0]
    assert out["parts"][0] == {"type": "text", "content": message.content}
    assert out["parts"][1]["arguments"] == json.loads(message.tool_calls[0].function.arguments)
    assert (record.request_model, record.stream, record.max_tokens) == ("gpt-4o-mini", True, 100)
    assert messages(record.system_instructions) == [{"type": "text", "content": "Answer briefly."}]


def test_anthropic_plain_fixture() -> None:
    record = must(
        parse(ANTHROPIC_HOST, MESSAGES_PATH, fixture("anthropic_request.json"), fixture("anthropic_response.json"))
    )
    expected = json.loads(fixture("anthropic_response.json"))
    assert (record.provider, record.response_id, record.response_model) == (
        "anthropic",
        expected["id"],
        expected["model"],
    )
    assert record.finish_reasons == ["tool_use"]
    usage = expected["usage"]
    assert (record.input_tokens, record.output_tokens) == (usage["input_tokens"], usage["output_tokens"])
    assert (record.cache_read_input_tokens, record.cache_creation_input_tokens) == (384, 0)
    assert record.reasoning_output_tokens is None
    assert messages(record.output_messages) == [
        {
            "finish_reason": "tool_call",
            "parts": [
                {"type": "reasoning", "content": expected["content"][0]["thinking"]},
                {"type": "text", "content": "Let me check that."},
                {
                    "type": "tool_call",
                    "id": expected["content"][2]["id"],
                    "name": "get_weather",
                    "arguments": {"city": "Paris", "unit": "c"},
                },
            ],
            "role": "assistant",
        }
    ]
    # Copied provider objects are written with sorted keys, compactly.
    assert '"arguments":{"city":"Paris","unit":"c"}' in (record.output_messages or "")
    assert (record.request_model, record.max_tokens, record.stop_sequences) == (
        "claude-sonnet-4-20250514",
        1024,
        ["END"],
    )
    assert messages(record.system_instructions) == [
        {"type": "text", "content": "You are a weather bot."},
        {"type": "text", "content": "Be brief."},
    ]
    assert messages(record.input_messages) == [
        {
            "role": "user",
            "parts": [
                {"type": "text", "content": "What's the weather in Paris?"},
                {"type": "blob", "modality": "image", "mime_type": "image/jpeg", "content": "/9j/4AAQSkZJRg=="},
                {"type": "uri", "modality": "document", "uri": "https://example.com/forecast.pdf"},
            ],
        },
        {
            "role": "assistant",
            "parts": [{"type": "tool_call", "id": "toolu_prev", "name": "get_weather", "arguments": {"city": "Paris"}}],
        },
        {"role": "user", "parts": [{"type": "tool_call_response", "id": "toolu_prev", "response": "18°C, cloudy"}]},
    ]


@pytest.mark.parametrize("suffix", ["", ".gz"])
def test_anthropic_stream_fixture_matches_sdk(suffix: str) -> None:
    record = must(
        parse(
            ANTHROPIC_HOST,
            MESSAGES_PATH,
            fixture("anthropic_stream_request.json"),
            fixture("anthropic_stream_response.sse" + suffix),
        )
    )
    final = anthropic_sdk_final(fixture("anthropic_stream_response.sse"))
    message = decoded(record)
    assert record.reassembled_from_stream is True
    assert (message["id"], message["model"], message["stop_reason"]) == (final.id, final.model, final.stop_reason)
    assert [b["type"] for b in message["content"]] == [b.type for b in final.content]
    assert message["content"][0]["thinking"] == final.content[0].thinking
    assert message["content"][1]["text"] == final.content[1].text
    assert message["content"][2]["input"] == final.content[2].input
    assert message["usage"] == {
        "input_tokens": final.usage.input_tokens,
        "output_tokens": final.usage.output_tokens,
        "cache_read_input_tokens": final.usage.cache_read_input_tokens,
        "cache_creation_input_tokens": final.usage.cache_creation_input_tokens,
    }
    assert (record.input_tokens, record.output_tokens, record.cache_read_input_tokens) == (512, 87, 256)
    assert (record.temperature, record.top_p, record.top_k, record.stream) == (0.7, 0.95, 40.0, True)
    assert isinstance(record.top_k, float)
    assert record.finish_reasons == ["tool_use"]


def test_embeddings_fixture() -> None:
    record = must(
        parse(
            OPENAI_HOST,
            "/v1/embeddings",
            fixture("openai_embeddings_request.json"),
            fixture("openai_embeddings_response.json"),
        )
    )
    assert (record.operation, record.response_model, record.input_tokens) == ("embeddings", "text-embedding-3-small", 8)
    assert (
        record.request_model == "text-embedding-3-small"
        and record.output_tokens is None
        and record.output_messages is None
    )
    assert record.output_type == "text"


# --- Python surface -------------------------------------------------------------


ATTRIBUTES = [
    "provider", "operation", "request_model", "response_model", "response_id", "input_tokens", "output_tokens",
    "cache_read_input_tokens", "cache_creation_input_tokens", "reasoning_output_tokens", "temperature", "top_p",
    "top_k", "frequency_penalty", "presence_penalty", "max_tokens", "seed", "choice_count", "stop_sequences",
    "stream", "finish_reasons", "output_type", "decoded_response", "reassembled_from_stream", "output_messages",
    "tool_args_unparsed", "output_messages_has_unmapped", "input_messages", "system_instructions",
    "input_messages_has_unmapped",
]  # fmt: skip


def test_record_class_surface() -> None:
    assert LlmSemantics.__doc__ == "LLM body semantic extraction result (wrapper around core LlmSemantics)."
    assert [name for name in vars(LlmSemantics) if not name.startswith("__")] == ATTRIBUTES
    with pytest.raises(TypeError, match="No constructor defined for LlmSemantics"):
        LlmSemantics()
    assert parse_llm_semantics.__text_signature__ == "(host, path, req, resp, limits=None)"
    record = must(
        parse(OPENAI_HOST, CHAT_PATH, fixture("openai_chat_request.json"), fixture("openai_chat_response.json"))
    )
    with pytest.raises(AttributeError):
        record.provider = "x"  # type: ignore[misc]
    first, second = record.stop_sequences, record.stop_sequences
    assert first == second and first is not second
    assert first is not None
    first.append("mutated")
    assert record.stop_sequences == ["\n\n"]


@pytest.mark.parametrize(
    ("args", "kwargs", "name"),
    [
        ((b"h", "/p", b"", b""), {}, "host"),
        (("h", None, b"", b""), {}, "path"),
        (("h", "/p", "{}", b""), {}, "req"),
        (("h", "/p", b"", bytearray(b"")), {}, "resp"),
        (("h", "/p", b"", memoryview(b"")), {}, "resp"),
        (("h", "/p", b"", b""), {"limits": {}}, "limits"),
    ],
)
def test_argument_errors_name_the_argument(args: tuple, kwargs: dict, name: str) -> None:
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        parse_llm_semantics(*args, **kwargs)


def test_keyword_arguments_and_bytes_subclass() -> None:
    class Body(bytes):
        pass

    record = parse_llm_semantics(
        host=OPENAI_HOST, path=CHAT_PATH, req=Body(b"{}"), resp=Body(body(OPENAI_PLAIN)), limits=None
    )
    assert must(record).response_id == "c1"
    with pytest.raises(TypeError):
        parse_llm_semantics(OPENAI_HOST, CHAT_PATH, b"")  # type: ignore[call-arg]


# --- never raises on content -------------------------------------------------------

FIXTURE_BODIES = [
    fixture(name)
    for name in (
        "openai_chat_response.json",
        "openai_stream_response.sse",
        "anthropic_response.json",
        "anthropic_stream_response.sse",
        "openai_chat_request.json",
        "anthropic_request.json",
    )
]


@settings(max_examples=300, deadline=None)
@given(
    st.sampled_from(FIXTURE_BODIES),
    st.data(),
    st.sampled_from([OPENAI_HOST, ANTHROPIC_HOST, "llm.local"]),
    st.sampled_from([CHAT_PATH, MESSAGES_PATH, "/v1/embeddings", "/other"]),
)
def test_mutated_bodies_never_raise(original: bytes, data: st.DataObject, host: str, path: str) -> None:
    mutated = bytearray(original)
    for _ in range(data.draw(st.integers(0, 8))):
        at = data.draw(st.integers(0, len(mutated) - 1))
        action = data.draw(st.sampled_from(["flip", "cut", "dup"]))
        if action == "flip":
            mutated[at] = data.draw(st.integers(0, 255))
        elif action == "cut":
            del mutated[at:]
            if not mutated:
                break
        else:
            mutated[at:at] = mutated[at : at + data.draw(st.integers(1, 40))]
    other = data.draw(st.sampled_from(FIXTURE_BODIES))
    record = parse_llm_semantics(host, path, other, bytes(mutated))
    if record is not None:
        for name in ATTRIBUTES:
            getattr(record, name)
        for text in (record.output_messages, record.input_messages, record.system_instructions):
            if text is not None:
                json.loads(text)


@settings(max_examples=200, deadline=None)
@given(st.recursive(st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(),
                    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.sampled_from(
                        ["id", "model", "choices", "message", "content", "usage", "type", "delta", "text",
                         "tool_calls", "function", "arguments", "index", "stop_reason", "messages", "role",
                         "system", "input", "source", "prompt_tokens", "input_tokens", "finish_reason"]),
                        inner, max_size=5), max_leaves=30))  # fmt: skip
def test_arbitrary_json_shapes_never_raise(value: object) -> None:
    text = body(value)
    for host, path in ((OPENAI_HOST, CHAT_PATH), (ANTHROPIC_HOST, MESSAGES_PATH), (OPENAI_HOST, "/v1/embeddings")):
        for resp in (text, sse(value, named=True)):
            record = parse_llm_semantics(host, path, text, resp)
            assert record is not None
            for out in (record.output_messages, record.input_messages, record.system_instructions):
                if out is not None:
                    json.loads(out)
