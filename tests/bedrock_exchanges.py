"""A fake AWS Bedrock Runtime endpoint on 127.0.0.1 for the official boto3
client, and the accumulations a competent user writes over the events that
boto3 yields: the client's parsed results are the oracle for our records."""

from __future__ import annotations

import base64
import json
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

import boto3
from botocore.config import Config

import aws_event_stream
from canned_endpoint import CannedEndpoint, serving

BEDROCK_HOST = "bedrock-runtime.us-east-1.amazonaws.com"
CLAUDE = "anthropic.claude-3-5-sonnet-20240620-v1:0"
NOVA = "us.amazon.nova-pro-v1:0"
EVENT_STREAM = "application/vnd.amazon.eventstream"


@contextmanager
def fake_bedrock() -> Iterator[tuple[CannedEndpoint, Any]]:
    """(fake, boto3 bedrock-runtime client) for the fake on an ephemeral port."""
    with serving(CannedEndpoint()) as fake:
        client = boto3.client(
            "bedrock-runtime",
            region_name="us-east-1",
            endpoint_url=fake.url,
            aws_access_key_id="AKIDEXAMPLE",
            aws_secret_access_key="fake-secret",
            config=Config(retries={"max_attempts": 0}),
        )
        yield fake, client


def converse_stream_events(events: list[tuple[str, Any]]) -> bytes:
    """A ConverseStream body: one event-stream message per (event type, payload)."""
    return b"".join(aws_event_stream.event(name, payload) for name, payload in events)


def invoke_stream_chunks(events: list[Any]) -> bytes:
    """An InvokeModelWithResponseStream body: each event JSON base64'd in a chunk."""
    out = b""
    for event in events:
        raw = json.dumps(event, separators=(",", ":")).encode()
        out += aws_event_stream.event("chunk", {"bytes": base64.b64encode(raw).decode()})
    return out


def fold_converse_stream(events: list[dict[str, Any]]) -> dict[str, Any]:
    """The Converse response a stream of boto3 events amounts to, as a user
    folds it: deltas joined per content block, tool input parsed at the end."""
    blocks: dict[int, dict[str, Any]] = {}
    response: dict[str, Any] = {"output": {"message": {"content": []}}}
    for event in events:
        (kind, data), *_ = event.items()
        if kind == "messageStart":
            response["output"]["message"]["role"] = data["role"]
        elif kind == "contentBlockStart":
            tool = data["start"]["toolUse"]
            blocks[data["contentBlockIndex"]] = {
                "toolUse": {"toolUseId": tool["toolUseId"], "name": tool["name"], "input": ""}
            }
        elif kind == "contentBlockDelta":
            delta = data["delta"]
            block = blocks.setdefault(data["contentBlockIndex"], {})
            if "text" in delta:
                block["text"] = block.get("text", "") + delta["text"]
            elif "toolUse" in delta:
                block["toolUse"]["input"] += delta["toolUse"]["input"]
            elif "reasoningContent" in delta:
                text = block.setdefault("reasoningContent", {}).setdefault("reasoningText", {"text": ""})
                piece = delta["reasoningContent"]
                text["text"] += piece.get("text", "")
                if "signature" in piece:
                    text["signature"] = text.get("signature", "") + piece["signature"]
        elif kind == "messageStop":
            response["stopReason"] = data["stopReason"]
        elif kind == "metadata":
            response["usage"] = data["usage"]
    for index in sorted(blocks):
        block = blocks[index]
        if "toolUse" in block:
            raw = block["toolUse"]["input"]
            block["toolUse"]["input"] = json.loads(raw) if raw else {}
        response["output"]["message"]["content"].append(block)
    return response


def anthropic_sse(events: list[dict[str, Any]]) -> bytes:
    """Anthropic events as the server-sent-event stream the Anthropic API sends."""
    return b"".join(
        f"event: {event['type']}\ndata: {json.dumps(event, ensure_ascii=False)}\n\n".encode() for event in events
    )
