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
RESPONSES_PATH = "/v1/responses"


# A plain Anthropic reply ("hello", 3 tokens in, 2 out) as the service sends it.
ANTHROPIC_REPLY = json.dumps(
    {
        "id": "msg_1",
        "type": "message",
        "role": "assistant",
        "model": "claude-sonnet-4-5",
        "content": [{"type": "text", "text": "hello"}],
        "stop_reason": "end_turn",
        "usage": {"input_tokens": 3, "output_tokens": 2},
    }
).encode()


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


def parse(host: str, path: str, req: Any = b"", resp: Any = b"", limits: Limits | None = None) -> LlmSemantics | None:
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
        try:
            return events.get_final_completion()
        except (openai.LengthFinishReasonError, openai.ContentFilterFinishReasonError) as stopped:
            # Raised only because the helper would parse the content; the completion is complete.
            return stopped.completion


def anthropic_sdk_final(stream: bytes) -> Any:
    """The message the anthropic SDK accumulates from `stream`."""
    client = _client(anthropic.Anthropic, stream)
    with client.messages.stream(model="m", max_tokens=1, messages=[{"role": "user", "content": "x"}]) as events:
        return events.get_final_message()


def openai_responses_final(stream: bytes) -> Any:
    """The response the openai SDK accumulates from `stream`: the completed
    one, or that of the last response.incomplete or response.failed event."""
    client = _client(openai.OpenAI, stream)
    last = None
    with client.responses.stream(model="m", input="x") as events:
        for event in events:
            if event.type in ("response.incomplete", "response.failed"):
                last = event.response
        if last is not None:
            return last
        return events.get_final_response()


def as_body(sdk_object: Any) -> bytes:
    """An SDK object as the JSON body a whole (not streamed) response would be."""
    return json.dumps(sdk_object.model_dump(mode="json", exclude_unset=True), ensure_ascii=False).encode()


# Record fields that a stream cannot match by construction.
STREAM_ONLY_FIELDS = ("decoded_response", "reassembled_from_stream")


def record_fields(record: LlmSemantics) -> dict[str, Any]:
    names = [name for name in dir(LlmSemantics) if not name.startswith("_") and name not in STREAM_ONLY_FIELDS]
    return {name: getattr(record, name) for name in names}
