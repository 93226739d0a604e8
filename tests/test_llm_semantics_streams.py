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

from llm_exchanges import (
    ANTHROPIC_HOST,
    CHAT_PATH,
    MESSAGES_PATH,
    OPENAI_HOST,
    RESPONSES_PATH,
    anthropic_sdk_final,
    as_body,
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


def assert_stream_matches_whole(host: str, path: str, req: bytes, stream: bytes, sdk_final: Callable[[bytes], Any]) -> None:
    streamed = must(parse(host, path, req, stream))
    whole = must(parse(host, path, req, as_body(sdk_final(stream))))
    assert streamed.reassembled_from_stream and not whole.reassembled_from_stream
    assert record_fields(streamed) == record_fields(whole)


@pytest.mark.parametrize(("name", "host", "path", "sdk_final"), SDK_STREAMS, ids=[case[0] for case in SDK_STREAMS])
def test_sdk_stream_fixture_maps_like_the_sdk_accumulation(name: str, host: str, path: str, sdk_final: Callable[[bytes], Any]) -> None:
    req = fixture(f"{name}_request.json")
    stream = fixture(f"{name}_response.sse")
    assert_stream_matches_whole(host, path, req, stream, sdk_final)
    # The record is not empty: the comparison above would also hold for two empty records.
    record = must(parse(host, path, req, stream))
    assert record.output_messages is not None and record.finish_reasons and record.input_tokens
    assert record.request_model is not None and record.input_messages is not None
