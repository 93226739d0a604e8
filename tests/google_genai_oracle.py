"""The official google-genai client against a local fake endpoint: the bytes
it sends, and its own parsed responses, are the oracle for the Google
generateContent reader. Both of the client's modes run hermetically: the
Gemini API with a test key, Vertex AI with a fixed OAuth token."""

from __future__ import annotations

import json
from contextlib import AbstractContextManager
from dataclasses import dataclass
from typing import Any

import google.oauth2.credentials
from google import genai
from google.genai import types

from canned_endpoint import CannedEndpoint, serving

GEMINI_HOST = "generativelanguage.googleapis.com"
VERTEX_HOST = "us-central1-aiplatform.googleapis.com"
MODEL = "gemini-2.5-flash"


@dataclass
class Exchange:
    path: str
    request: bytes


class FakeGoogle(CannedEndpoint):
    """Answers every POST with `response` (as an event stream for streaming
    methods) and records what the client sent."""

    def answer(self, path: str) -> tuple[str, bytes]:
        return "text/event-stream" if ":streamGenerateContent" in path else "application/json", self.response

    @property
    def exchanges(self) -> list[Exchange]:
        return [Exchange(path, request) for path, request in self.requests]

    def client(self, vertex: bool = False) -> genai.Client:
        options = types.HttpOptions(base_url=self.url)
        if vertex:
            token = google.oauth2.credentials.Credentials(token="test-token")  # type: ignore[no-untyped-call]
            return genai.Client(
                vertexai=True, project="proj", location="us-central1", credentials=token, http_options=options
            )
        return genai.Client(api_key="test-key", http_options=options)


def fake_google() -> AbstractContextManager[FakeGoogle]:
    return serving(FakeGoogle())


def client_stream(fake: FakeGoogle, stream: bytes, vertex: bool = False) -> list[types.GenerateContentResponse]:
    """The chunks the client yields from `stream`."""
    fake.response = stream
    client = fake.client(vertex)  # held: a client closes its connections when collected
    return list(client.models.generate_content_stream(model=MODEL, contents="x"))


def accumulate(chunks: list[types.GenerateContentResponse]) -> dict[str, Any]:
    """The chunks a client yielded gathered into one response, as its user
    would: per candidate, text parts of consecutive chunks joined while their
    thought flag stays the same, other parts kept; the last finish reason,
    usage, model version and response id win."""
    whole: dict[str, Any] = {}
    candidates: dict[int, dict[str, Any]] = {}
    for chunk in chunks:
        dumped = chunk.model_dump(mode="json", by_alias=True, exclude_none=True)
        for position, entry in enumerate(dumped.get("candidates", [])):
            index = entry.get("index", position)
            candidate = candidates.setdefault(index, {"content": {"parts": [], "role": "model"}, "index": index})
            parts = candidate["content"]["parts"]
            for part in entry.get("content", {}).get("parts", []):
                if "text" in part:
                    part = {"text": part["text"], **({"thought": True} if part.get("thought") else {})}
                    if parts and "text" in parts[-1] and parts[-1].get("thought") == part.get("thought"):
                        parts[-1]["text"] += part["text"]
                        continue
                parts.append(part)
            if "finishReason" in entry:
                candidate["finishReason"] = entry["finishReason"]
        for key in ("usageMetadata", "modelVersion", "responseId", "promptFeedback"):
            if key in dumped:
                whole[key] = dumped[key]
    if candidates:
        whole["candidates"] = [candidates[index] for index in sorted(candidates)]
    return whole


def json_array_stream(chunks: list[Any]) -> bytes:
    """Chunks framed as the REST method sends them without `alt=sse`."""
    return ("[" + "\n,\r\n".join(json.dumps(chunk, indent=2) for chunk in chunks) + "]").encode()


def sse_stream(chunks: list[Any]) -> bytes:
    return "".join(f"data: {json.dumps(chunk, separators=(',', ':'))}\r\n\r\n" for chunk in chunks).encode()


@dataclass
class Expected:
    """What the client read from a response, in the record's terms."""

    texts: list[str]
    thoughts: list[str]
    calls: list[tuple[str, Any]]
    finish_reasons: list[str] | None
    input_tokens: int | None
    output_tokens: int | None
    cache_read_input_tokens: int | None
    reasoning_output_tokens: int | None
    response_model: str | None
    response_id: str | None


def expected(response: types.GenerateContentResponse) -> Expected:
    """Per candidate: its text and thought text (joined), and its calls."""
    texts, thoughts, calls, reasons = [], [], [], []
    for candidate in response.candidates or []:
        parts = candidate.content.parts if candidate.content and candidate.content.parts else []
        texts.append("".join(p.text for p in parts if p.text and not p.thought))
        thoughts.append("".join(p.text for p in parts if p.text and p.thought))
        calls += [(p.function_call.name, p.function_call.args) for p in parts if p.function_call]
        if candidate.finish_reason is not None:
            reasons.append(candidate.finish_reason.value)
    usage = response.usage_metadata
    return Expected(
        texts=texts,
        thoughts=thoughts,
        calls=calls,
        finish_reasons=reasons or None,
        input_tokens=usage.prompt_token_count if usage else None,
        output_tokens=usage.candidates_token_count if usage else None,
        cache_read_input_tokens=usage.cached_content_token_count if usage else None,
        reasoning_output_tokens=usage.thoughts_token_count if usage else None,
        response_model=response.model_version,
        response_id=response.response_id,
    )


def observed(record: Any) -> Expected:
    """The same view of a record."""
    out = json.loads(record.output_messages or "[]")
    texts, thoughts, calls = [], [], []
    for message in out:
        parts = message["parts"]
        texts.append("".join(p["content"] for p in parts if p["type"] == "text"))
        thoughts.append("".join(p["content"] for p in parts if p["type"] == "reasoning"))
        calls += [(p["name"], p["arguments"]) for p in parts if p["type"] == "tool_call"]
    return Expected(
        texts=texts,
        thoughts=thoughts,
        calls=calls,
        finish_reasons=record.finish_reasons,
        input_tokens=record.input_tokens,
        output_tokens=record.output_tokens,
        cache_read_input_tokens=record.cache_read_input_tokens,
        reasoning_output_tokens=record.reasoning_output_tokens,
        response_model=record.response_model,
        response_id=record.response_id,
    )
