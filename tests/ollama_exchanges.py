"""Ollama exchanges for the LLM semantic extraction tests: a fake Ollama
server on 127.0.0.1 and the official `ollama` client talking to it, whose
parsed responses and yielded chunks are the oracle."""

from __future__ import annotations

import json
from typing import Any

import ollama

from canned_endpoint import CannedEndpoint, serving

CHAT_API = "/api/chat"
GENERATE_API = "/api/generate"
OLLAMA_HOST = "127.0.0.1:11434"


def call(api: str, response: bytes, **kwargs: Any) -> tuple[bytes, Any]:
    """The request body the client sends for `kwargs`, and what it makes of
    `response`: the parsed object, or the list of chunks when streaming."""
    content_type = "application/x-ndjson" if kwargs.get("stream") else "application/json"
    with serving(CannedEndpoint(response, content_type)) as fake:
        client = ollama.Client(host=fake.url)
        result = client.chat(**kwargs) if api == CHAT_API else client.generate(**kwargs)
        if kwargs.get("stream"):
            result = list(result)
    return fake.requests[-1][1], result


def accumulate(chunks: list[Any]) -> Any:
    """The whole response a stream of client chunks adds up to: texts joined,
    tool calls collected, everything else as the last chunk has it."""
    final = chunks[-1].model_copy(deep=True)
    if isinstance(final, ollama.ChatResponse):
        final.message.content = "".join(c.message.content or "" for c in chunks)
        thinking = [c.message.thinking for c in chunks if c.message.thinking is not None]
        final.message.thinking = "".join(thinking) if thinking else None
        calls = [call for c in chunks for call in c.message.tool_calls or []]
        final.message.tool_calls = calls or None
    else:
        final.response = "".join(c.response or "" for c in chunks)
        thinking = [c.thinking for c in chunks if c.thinking is not None]
        final.thinking = "".join(thinking) if thinking else None
    return final


def whole_body(response: Any) -> bytes:
    """A client response object as the body the API sends when not streaming."""
    return json.dumps(response.model_dump(mode="json", exclude_none=True), ensure_ascii=False).encode()


def json_lines(chunks: list[Any], line_end: str = "\n") -> bytes:
    return "".join(json.dumps(c, separators=(",", ":"), ensure_ascii=False) + line_end for c in chunks).encode()
