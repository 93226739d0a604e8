"""Helpers for the LLM semantic extraction tests: fixtures, event-stream
builders, and the official SDKs' own stream accumulation used as an oracle."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any

import anthropic
import httpx2
import openai

from velmor_sdk._velmor_native import Limits
from velmor_sdk._velmor_native.protocol import LlmSemantics, parse_llm_semantics

FIXTURES = Path(__file__).resolve().parent / "fixtures" / "llm"

OPENAI_HOST = "api.openai.com"
ANTHROPIC_HOST = "api.anthropic.com"
CHAT_PATH = "/v1/chat/completions"
MESSAGES_PATH = "/v1/messages"


def fixture(name: str) -> bytes:
    return (FIXTURES / name).read_bytes()


def body(obj: Any) -> bytes:
    return json.dumps(obj, ensure_ascii=False).encode()


def sse(*events: Any, named: bool = False) -> bytes:
    """An event stream; each event is a JSON value, a raw data text, or a
    (name, value) pair."""
    out = []
    for event in events:
        name = None
        if isinstance(event, tuple):
            name, event = event
        elif named and isinstance(event, dict):
            name = event.get("type")
        data = event if isinstance(event, str) else json.dumps(event, ensure_ascii=False)
        if name is not None:
            out.append(f"event: {name}\n")
        out.append(f"data: {data}\n\n")
    return "".join(out).encode()


def parse(
    host: str, path: str, req: Any = b"", resp: Any = b"", limits: Limits | None = None
) -> LlmSemantics | None:
    req_bytes = req if isinstance(req, bytes) else body(req)
    resp_bytes = resp if isinstance(resp, bytes) else body(resp)
    return parse_llm_semantics(host, path, req_bytes, resp_bytes, limits)


def must(record: LlmSemantics | None) -> LlmSemantics:
    assert record is not None
    return record


def messages(text: str | None) -> Any:
    return None if text is None else json.loads(text)


def decoded(record: LlmSemantics) -> Any:
    assert record.decoded_response is not None
    return json.loads(record.decoded_response)


def _client(cls: Any, stream: bytes) -> Any:
    def reply(request: httpx2.Request) -> httpx2.Response:
        return httpx2.Response(200, content=stream, headers={"content-type": "text/event-stream"})

    return cls(api_key="test", http_client=httpx2.Client(transport=httpx2.MockTransport(reply)))


def openai_sdk_final(stream: bytes) -> Any:
    """The chat completion the openai SDK accumulates from `stream`."""
    client = _client(openai.OpenAI, stream)
    with client.chat.completions.stream(model="m", messages=[{"role": "user", "content": "x"}]) as events:
        return events.get_final_completion()


def anthropic_sdk_final(stream: bytes) -> Any:
    """The message the anthropic SDK accumulates from `stream`."""
    client = _client(anthropic.Anthropic, stream)
    with client.messages.stream(model="m", max_tokens=1, messages=[{"role": "user", "content": "x"}]) as events:
        return events.get_final_message()
