"""parse_llm_semantics against a pure-Python extraction of the same fields
(json.loads, the same mapping, json.dumps with sorted keys) and against
orjson.loads of the same response alone (a floor: just parsing it).

Cases: 1 MiB non-stream chat completions (one mostly text and tool-call
arguments, one a single call of a file-writing tool, one carrying per-token
logprobs, the usual way a response grows that large), and 5,000-event streams in the shapes OpenAI (chat completions and the Responses API) and Anthropic send
(the orjson floor parses each event's data, already split out of the stream).
"""

from __future__ import annotations

import json
import time
from collections.abc import Callable, Iterator
from typing import Any

import orjson

from timing import interleaved_best_of
from velmor_sdk._velmor_native.protocol import parse_llm_semantics

OPENAI_HOST = "api.openai.com"
ANTHROPIC_HOST = "api.anthropic.com"

REQUEST = json.dumps(
    {
        "model": "gpt-4o",
        "messages": [
            {"role": "system", "content": "You are a careful technical writer."},
            {"role": "user", "content": "Write the full operations manual, with examples."},
        ],
        "temperature": 0.3,
        "max_tokens": 16384,
        "stream": False,
    }
).encode()

PARAGRAPH = (
    '## Step {i}\n\nConfigure the "primary" node, then run `velmor sync --id={i}` and check the '
    "logs at C:\\var\\log\\node-{i}.log. Temperatures stay below 40 °C; résumé fields are UTF-8.\n\t- done\n"
)


def manual_text(size: int) -> str:
    """Paragraphs of a manual, about `size` bytes of UTF-8."""
    content = []
    total = 0
    i = 0
    while total < size:
        piece = PARAGRAPH.format(i=i)
        content.append(piece)
        total += len(piece.encode())
        i += 1
    return "".join(content)


def chat_response(size: int) -> bytes:
    arguments = json.dumps(
        {"sections": [{"id": n, "title": f"Section {n}", "pages": [n, n + 1]} for n in range(size // 400)]}
    )
    return json.dumps(
        {
            "id": "chatcmpl-bench",
            "object": "chat.completion",
            "created": 1718000000,
            "model": "gpt-4o-2024-08-06",
            "choices": [
                {
                    "index": 0,
                    "message": {
                        "role": "assistant",
                        "content": manual_text(size * 7 // 8),
                        "refusal": None,
                        "tool_calls": [
                            {"id": "call_1", "type": "function", "function": {"name": "save", "arguments": arguments}}
                        ],
                    },
                    "logprobs": None,
                    "finish_reason": "tool_calls",
                }
            ],
            "usage": {
                "prompt_tokens": 120,
                "completion_tokens": 250000,
                "prompt_tokens_details": {"cached_tokens": 0},
                "completion_tokens_details": {"reasoning_tokens": 0},
            },  # fmt: skip
            "system_fingerprint": "fp_bench",
        },
        ensure_ascii=False,
    ).encode()


def file_tool_response(size: int) -> bytes:
    """A coding agent's turn: no text, one call of a file-writing tool whose
    arguments (compact JSON, as the service sends them) carry the file."""
    arguments = json.dumps({"content": manual_text(size * 7 // 8), "path": "docs/manual.md"}, ensure_ascii=False,
                           separators=(",", ":"))  # fmt: skip
    call = {"id": "call_1", "type": "function", "function": {"name": "write_file", "arguments": arguments}}
    return json.dumps(
        {
            "id": "chatcmpl-file",
            "object": "chat.completion",
            "created": 1718000000,
            "model": "gpt-4o-2024-08-06",
            "choices": [
                {
                    "index": 0,
                    "message": {"role": "assistant", "content": None, "refusal": None, "tool_calls": [call]},
                    "logprobs": None,
                    "finish_reason": "tool_calls",
                }
            ],
            "usage": {"prompt_tokens": 120, "completion_tokens": 250000},
        },
        ensure_ascii=False,
    ).encode()


def logprobs_response(size: int) -> bytes:
    tokens: list[dict] = []
    text: list[str] = []
    total = 0
    while total < size:
        token = [" the", " node", "\n", ' "ok"', " résumé", " 40", "°C"][len(tokens) % 7]
        logprob = -0.0001 * (len(tokens) % 97)
        entry = {"token": token, "logprob": logprob, "bytes": list(token.encode()),
                 "top_logprobs": [{"token": token, "logprob": logprob, "bytes": list(token.encode())},
                                  {"token": " alt", "logprob": -9.5, "bytes": [32, 97, 108, 116]}]}  # fmt: skip
        tokens.append(entry)
        text.append(token)
        total += len(json.dumps(entry))
    return json.dumps(
        {
            "id": "chatcmpl-logprobs",
            "object": "chat.completion",
            "created": 1718000000,
            "model": "gpt-4o-2024-08-06",
            "choices": [
                {
                    "index": 0,
                    "message": {"role": "assistant", "content": "".join(text), "refusal": None},
                    "logprobs": {"content": tokens, "refusal": None},
                    "finish_reason": "stop",
                }
            ],
            "usage": {"prompt_tokens": 12, "completion_tokens": len(tokens)},
        },
        ensure_ascii=False,
    ).encode()


def openai_stream(events: int) -> bytes:
    out = []
    for i in range(events):
        chunk = {"id": "chatcmpl-stream", "object": "chat.completion.chunk", "created": 1718000001,
                 "model": "gpt-4o-mini-2024-07-18", "system_fingerprint": "fp_bench",
                 "choices": [{"index": 0, "delta": {"content": f" token{i}"}, "logprobs": None, "finish_reason": None}]}  # fmt: skip
        out.append("data: " + json.dumps(chunk) + "\n\n")
    out.append('data: {"id":"chatcmpl-stream","object":"chat.completion.chunk","created":1,"model":"gpt-4o-mini",'
               '"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5000}}\n\n')  # fmt: skip
    out.append("data: [DONE]\n\n")
    return "".join(out).encode()


def anthropic_stream(events: int) -> bytes:
    def event(name: str, data: dict[str, Any]) -> str:
        return f"event: {name}\ndata: {json.dumps(data)}\n\n"

    out = [event("message_start", {"type": "message_start", "message": {"id": "msg_bench", "type": "message", "role": "assistant",
           "model": "claude-sonnet-4-20250514", "content": [], "stop_reason": None, "usage": {"input_tokens": 10, "output_tokens": 1}}}),
           event("content_block_start", {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}})]  # fmt: skip
    for i in range(events - 4):
        out.append(
            event(
                "content_block_delta",
                {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": f" token{i}"}},
            )
        )
    out.append(
        event(
            "message_delta",
            {"type": "message_delta", "delta": {"stop_reason": "end_turn"}, "usage": {"output_tokens": 5000}},
        )
    )
    out.append(event("message_stop", {"type": "message_stop"}))
    return "".join(out).encode()


RESPONSES_REQUEST = json.dumps(
    {
        "model": "gpt-4.1",
        "instructions": "You are a careful technical writer.",
        "input": [{"role": "user", "content": [{"type": "input_text", "text": "Write the full operations manual."}]}],
        "temperature": 0.3,
        "max_output_tokens": 16384,
        "stream": True,
    }  # fmt: skip
).encode()


def responses_stream(events: int) -> bytes:
    def event(data: dict[str, Any]) -> str:
        return f"event: {data['type']}\ndata: {json.dumps(data)}\n\n"

    base = {"id": "resp_bench", "object": "response", "created_at": 1741476542, "model": "gpt-4.1-2025-04-14", "error": None,
            "incomplete_details": None, "instructions": "You are a careful technical writer.", "max_output_tokens": 16384,
            "parallel_tool_calls": True, "temperature": 0.3, "text": {"format": {"type": "text"}}, "tool_choice": "auto",
            "tools": [], "top_p": 1.0, "truncation": "disabled", "metadata": {}}  # fmt: skip
    item = {"id": "msg_bench", "type": "message", "status": "in_progress", "role": "assistant", "content": []}
    part = {"type": "output_text", "text": "", "annotations": [], "logprobs": []}
    out = [event({"type": "response.created", "sequence_number": 0, "response": {**base, "status": "in_progress", "output": [], "usage": None}}),
           event({"type": "response.in_progress", "sequence_number": 1, "response": {**base, "status": "in_progress", "output": [], "usage": None}}),
           event({"type": "response.output_item.added", "sequence_number": 2, "output_index": 0, "item": item}),
           event({"type": "response.content_part.added", "sequence_number": 3, "item_id": "msg_bench", "output_index": 0,
                  "content_index": 0, "part": part})]  # fmt: skip
    pieces = [f" token{i}" for i in range(events - 8)]
    for i, piece in enumerate(pieces):
        out.append(event({"type": "response.output_text.delta", "sequence_number": 4 + i, "item_id": "msg_bench", "output_index": 0,
                          "content_index": 0, "delta": piece, "logprobs": []}))  # fmt: skip
    text = "".join(pieces)
    done_item = {**item, "status": "completed", "content": [{**part, "text": text}]}
    n = 4 + len(pieces)
    usage = {"input_tokens": 40, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": len(pieces),
             "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 40 + len(pieces)}  # fmt: skip
    out += [event({"type": "response.output_text.done", "sequence_number": n, "item_id": "msg_bench", "output_index": 0,
                   "content_index": 0, "text": text, "logprobs": []}),
            event({"type": "response.content_part.done", "sequence_number": n + 1, "item_id": "msg_bench", "output_index": 0,
                   "content_index": 0, "part": {**part, "text": text}}),
            event({"type": "response.output_item.done", "sequence_number": n + 2, "output_index": 0, "item": done_item}),
            event({"type": "response.completed", "sequence_number": n + 3,
                   "response": {**base, "status": "completed", "output": [done_item], "usage": usage}})]  # fmt: skip
    return "".join(out).encode()


# --- the pure-Python peer ------------------------------------------------------------

OTEL = {
    "stop": "stop",
    "length": "length",
    "tool_calls": "tool_call",
    "function_call": "tool_call",
    "content_filter": "content_filter",
}
ANTHROPIC_OTEL = {
    **OTEL,
    "end_turn": "stop",
    "stop_sequence": "stop",
    "max_tokens": "length",
    "tool_use": "tool_call",
    "refusal": "content_filter",
}


def dumps(value: Any) -> str:
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def sse_data(body: bytes) -> list[tuple[str | None, str]]:
    events: list[tuple[str | None, str]] = []
    name: str | None = None
    data: list[str] = []
    for line in body.decode().split("\n"):
        line = line.removesuffix("\r")
        if not line:
            if data:
                events.append((name, "\n".join(data)))
            name, data = None, []
        elif line.startswith("data:"):
            data.append(line[5:].removeprefix(" "))
        elif line.startswith("event:"):
            name = line[6:].removeprefix(" ")
    if data:
        events.append((name, "\n".join(data)))
    return events


def python_request(req: bytes, out: dict[str, Any]) -> None:
    request = json.loads(req)
    out.update(request_model=request.get("model"), temperature=request.get("temperature"), max_tokens=request.get("max_tokens"),
               stream=request.get("stream"))  # fmt: skip
    system, inputs = [], []
    for message in request.get("messages", []):
        if message.get("role") in ("system", "developer"):
            system.append({"type": "text", "content": message["content"]})
        else:
            inputs.append({"role": message["role"], "parts": [{"type": "text", "content": message["content"]}]})
    out["system_instructions"] = dumps(system) if system else None
    out["input_messages"] = dumps(inputs) if inputs else None


def python_openai(req: bytes, resp: bytes) -> dict[str, Any]:
    response = json.loads(resp)
    out: dict[str, Any] = {"response_id": response.get("id"), "response_model": response.get("model")}
    usage = response.get("usage") or {}
    out["input_tokens"] = usage.get("prompt_tokens")
    out["output_tokens"] = usage.get("completion_tokens")
    messages, reasons = [], []
    for choice in response.get("choices", []):
        parts = []
        message = choice.get("message") or {}
        if message.get("content"):
            parts.append({"type": "text", "content": message["content"]})
        for call in message.get("tool_calls") or []:
            function = call.get("function") or {}
            try:
                arguments = json.loads(function.get("arguments", ""))
            except ValueError:
                arguments = function.get("arguments", "")
            parts.append(
                {"type": "tool_call", "id": call.get("id"), "name": function.get("name", ""), "arguments": arguments}
            )
        entry: dict[str, Any] = {"role": "assistant", "parts": parts}
        if choice.get("finish_reason"):
            reasons.append(choice["finish_reason"])
            if choice["finish_reason"] in OTEL:
                entry["finish_reason"] = OTEL[choice["finish_reason"]]
        messages.append(entry)
    out["finish_reasons"] = reasons or None
    out["output_messages"] = dumps(messages) if messages else None
    out["decoded_response"] = resp
    python_request(req, out)
    return out


def python_openai_stream(req: bytes, resp: bytes) -> dict[str, Any]:
    content, finish, usage, ident, model = [], None, None, None, None
    for _, data in sse_data(resp):
        if data.strip() == "[DONE]":
            continue
        chunk = json.loads(data)
        ident = ident or chunk.get("id")
        model = model or chunk.get("model")
        if chunk.get("choices"):
            first = chunk["choices"][0]
            text = (first.get("delta") or {}).get("content")
            if isinstance(text, str):
                content.append(text)
            if first.get("finish_reason"):
                finish = first["finish_reason"]
        if chunk.get("usage") is not None:
            usage = chunk["usage"]
    body = {
        "id": ident,
        "model": model,
        "choices": [{"finish_reason": finish, "message": {"role": "assistant", "content": "".join(content)}}],
    }
    if usage is not None:
        body["usage"] = usage
    return python_openai(req, dumps(body).encode())


def python_anthropic_stream(req: bytes, resp: bytes) -> dict[str, Any]:
    text, ident, model, stop, usage = [], None, None, None, {}
    for name, data in sse_data(resp):
        event = json.loads(data)
        kind = name or event.get("type")
        if kind == "message_start":
            message = event["message"]
            ident, model = message.get("id"), message.get("model")
            usage = dict(message.get("usage") or {})
        elif kind == "message_delta":
            stop = (event.get("delta") or {}).get("stop_reason", stop)
            if "output_tokens" in (event.get("usage") or {}):
                usage["output_tokens"] = event["usage"]["output_tokens"]
        elif kind == "content_block_delta":
            delta = event.get("delta") or {}
            if isinstance(delta.get("text"), str):
                text.append(delta["text"])
    message = {"id": ident, "model": model, "stop_reason": stop, "usage": usage,
               "content": [{"type": "text", "text": "".join(text)}]}  # fmt: skip
    body = dumps(message).encode()
    out: dict[str, Any] = {
        "response_id": ident,
        "response_model": model,
        "finish_reasons": [stop],
        "decoded_response": body,
    }
    parts = [{"type": "text", "content": block["text"]} for block in json.loads(body)["content"]]
    out["output_messages"] = dumps(
        [{"role": "assistant", "parts": parts, "finish_reason": ANTHROPIC_OTEL.get(str(stop))}]
    )
    python_request(req, out)
    return out


def python_responses_request(req: bytes, out: dict[str, Any]) -> None:
    request = json.loads(req)
    out.update(request_model=request.get("model"), temperature=request.get("temperature"),
               max_tokens=request.get("max_output_tokens"), stream=request.get("stream"))  # fmt: skip
    instructions = request.get("instructions")
    out["system_instructions"] = (
        dumps([{"type": "text", "content": instructions}]) if isinstance(instructions, str) else None
    )
    inputs = []
    for item in request.get("input") or []:
        parts = [
            {"type": "text", "content": p["text"]} for p in item.get("content", []) if p.get("type") == "input_text"
        ]
        inputs.append({"role": item.get("role"), "parts": parts})
    out["input_messages"] = dumps(inputs) if inputs else None


def python_responses(req: bytes, response: dict[str, Any]) -> dict[str, Any]:
    out: dict[str, Any] = {"response_id": response.get("id"), "response_model": response.get("model")}
    usage = response.get("usage") or {}
    out["input_tokens"] = usage.get("input_tokens")
    out["output_tokens"] = usage.get("output_tokens")
    parts: list[dict[str, Any]] = []
    for item in response.get("output") or []:
        if item.get("type") == "message":
            for part in item.get("content") or []:
                text = part.get("text") if part.get("type") == "output_text" else part.get("refusal")
                if text:
                    parts.append({"type": "text", "content": text})
        elif item.get("type") == "function_call":
            try:
                arguments = json.loads(item.get("arguments", ""))
            except ValueError:
                arguments = item.get("arguments", "")
            parts.append(
                {"type": "tool_call", "id": item.get("call_id"), "name": item.get("name", ""), "arguments": arguments}
            )
    reason = (response.get("incomplete_details") or {}).get("reason") or response.get("status")
    out["finish_reasons"] = [reason] if reason else None
    finish = {
        "completed": "stop",
        "max_output_tokens": "length",
        "content_filter": "content_filter",
        "failed": "error",
    }.get(reason)
    out["output_messages"] = dumps(
        [{"role": "assistant", "parts": parts, **({"finish_reason": finish} if finish else {})}]
    )
    python_responses_request(req, out)
    return out


def python_responses_stream(req: bytes, resp: bytes) -> dict[str, Any]:
    """The final response when the stream carries one, else the items rebuilt from the deltas."""
    final, snapshot = None, None
    items: dict[Any, Any] = {}
    texts: dict[Any, Any] = {}
    for _, data in sse_data(resp):
        event = json.loads(data)
        kind = event.get("type")
        if kind == "response.output_text.delta":
            texts.setdefault((event.get("output_index", 0), event.get("content_index", 0)), []).append(event["delta"])
        elif kind == "response.output_item.added":
            items[event.get("output_index", 0)] = event["item"]
        elif kind == "response.output_item.done":
            items[event.get("output_index", 0)] = event["item"]
        elif kind in ("response.completed", "response.incomplete", "response.failed"):
            final = event["response"]
        elif kind in ("response.created", "response.in_progress", "response.queued"):
            snapshot = event["response"]
    body = final if final is not None else dict(snapshot or {})
    if body.get("output") is None or final is None:
        for (index, _content), pieces in texts.items():
            item = items.setdefault(index, {"type": "message", "role": "assistant", "content": []})
            if item.get("status") != "completed":
                item["content"] = [{"type": "output_text", "text": "".join(pieces)}]
        body["output"] = [items[i] for i in sorted(items)]
    out = python_responses(req, body)
    out["decoded_response"] = dumps(body).encode()
    return out


# --- Google generateContent stream -----------------------------------------------------------

GEMINI_HOST = "generativelanguage.googleapis.com"
GEMINI_STREAM_PATH = "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse"
GEMINI_REQUEST = json.dumps(
    {
        "contents": [{"role": "user", "parts": [{"text": "Write the full operations manual, with examples."}]}],
        "systemInstruction": {"parts": [{"text": "You are a careful technical writer."}], "role": "user"},
        "generationConfig": {"temperature": 0.3, "maxOutputTokens": 16384, "thinkingConfig": {"includeThoughts": True}},
    }
).encode()


def gemini_stream(events: int) -> bytes:
    """Events as the Gemini API sends them with alt=sse: a few words each,
    usage and model version on every chunk, the finish reason on the last."""
    out = []
    for i in range(events):
        last = i == events - 1
        candidate: dict[str, Any] = {"content": {"parts": [{"text": f" step {i}: check the node, résumé ok."}], "role": "model"},
                                     "index": 0}  # fmt: skip
        usage: dict[str, Any] = {"promptTokenCount": 21, "totalTokenCount": 21,
                                 "promptTokensDetails": [{"modality": "TEXT", "tokenCount": 21}]}  # fmt: skip
        if last:
            candidate["finishReason"] = "STOP"
            usage.update(candidatesTokenCount=events * 9, thoughtsTokenCount=310, totalTokenCount=21 + events * 9 + 310)
        chunk = {"candidates": [candidate], "usageMetadata": usage, "modelVersion": "gemini-2.5-flash",
                 "responseId": "mYxCaPzkMpvLz7IPqZ2F4Qo"}  # fmt: skip
        out.append("data: " + json.dumps(chunk, separators=(",", ":"), ensure_ascii=False) + "\r\n\r\n")
    return "".join(out).encode()


GEMINI_OTEL = {"STOP": "stop", "MAX_TOKENS": "length", "SAFETY": "content_filter"}


def python_gemini_stream(req: bytes, resp: bytes) -> dict[str, Any]:
    """json.loads per event, texts joined per candidate, the last usage,
    model version, id and finish reason winning; then the same fields a
    whole response gives."""
    candidates: dict[int, dict[str, Any]] = {}
    last: dict[str, Any] = {}
    for _, data in sse_data(resp):
        chunk = json.loads(data)
        for position, entry in enumerate(chunk.get("candidates") or []):
            candidate = candidates.setdefault(entry.get("index", position), {"parts": []})
            for part in (entry.get("content") or {}).get("parts") or []:
                parts = candidate["parts"]
                if isinstance(part.get("text"), str):
                    thought = part.get("thought") is True
                    if parts and "text" in parts[-1] and parts[-1].get("thought", False) == thought:
                        parts[-1]["text"] += part["text"]
                        continue
                    part = {"text": part["text"], **({"thought": True} if thought else {})}
                parts.append(part)
            if entry.get("finishReason") is not None:
                candidate["finishReason"] = entry["finishReason"]
        for key in ("usageMetadata", "modelVersion", "responseId"):
            if chunk.get(key) is not None:
                last[key] = chunk[key]
    body = {
        "candidates": [
            {"content": {"parts": c["parts"], "role": "model"}, "index": i, **({"finishReason": c["finishReason"]} if "finishReason" in c else {})}
            for i, c in sorted(candidates.items())
        ],
        **last,
    }  # fmt: skip
    usage = last.get("usageMetadata") or {}
    out: dict[str, Any] = {
        "response_id": last.get("responseId"),
        "response_model": last.get("modelVersion"),
        "input_tokens": usage.get("promptTokenCount"),
        "output_tokens": usage.get("candidatesTokenCount"),
        "reasoning_output_tokens": usage.get("thoughtsTokenCount"),
        "decoded_response": dumps(body).encode(),
    }
    messages, reasons = [], []
    for candidate in body["candidates"]:
        parts = [
            {"type": "reasoning" if p.get("thought") else "text", "content": p["text"]}
            for p in candidate["content"]["parts"]
            if p.get("text")
        ]
        message: dict[str, Any] = {"role": "assistant", "parts": parts}
        if "finishReason" in candidate:
            reasons.append(candidate["finishReason"])
            message["finish_reason"] = GEMINI_OTEL.get(candidate["finishReason"], candidate["finishReason"])
        messages.append(message)
    out["finish_reasons"] = reasons or None
    out["output_messages"] = dumps(messages) if messages else None
    request = json.loads(req)
    config = request.get("generationConfig") or {}
    out.update(temperature=config.get("temperature"), max_tokens=config.get("maxOutputTokens"), stream=True)
    system = (request.get("systemInstruction") or {}).get("parts") or []
    out["system_instructions"] = dumps([{"type": "text", "content": p["text"]} for p in system]) if system else None
    inputs = [{"role": "assistant" if c.get("role") == "model" else c.get("role", "user"),
               "parts": [{"type": "text", "content": p["text"]} for p in c.get("parts", [])]} for c in request.get("contents", [])]  # fmt: skip
    out["input_messages"] = dumps(inputs) if inputs else None
    return out


def google_rows(events: int, repeat: int) -> list[dict]:
    resp = gemini_stream(events)
    name = f"gemini stream {events} events"
    record = parse_llm_semantics(GEMINI_HOST, GEMINI_STREAM_PATH, GEMINI_REQUEST, resp)
    expected = python_gemini_stream(GEMINI_REQUEST, resp)
    assert record is not None and record.output_messages == expected["output_messages"], name
    assert record.decoded_response == expected["decoded_response"], name
    datas = [data for _, data in sse_data(resp)]
    rows = []
    # Interleaved rounds, best of each: the machine is shared.
    ours, peer, floor = [], [], []
    for _ in range(repeat):
        ours.append(best(lambda: parse_llm_semantics(GEMINI_HOST, GEMINI_STREAM_PATH, GEMINI_REQUEST, resp), 1))
        peer.append(best(lambda: python_gemini_stream(GEMINI_REQUEST, resp), 1))
        floor.append(best(lambda: [orjson.loads(d) for d in datas], 1))
    rows.append({"case": name, "ours_s": min(ours), "peer": "python json.loads extraction", "peer_s": min(peer)})
    rows.append({"case": name, "ours_s": min(ours), "peer": "orjson.loads per event (pre-split)", "peer_s": min(floor)})
    return rows


# --- Ollama: a JSON-lines chat stream ----------------------------------------------------------

OLLAMA_REQUEST = json.dumps(
    {
        "model": "qwen3:8b",
        "messages": [
            {"role": "system", "content": "You are a careful technical writer."},
            {"role": "user", "content": "Write the full operations manual, with examples."},
        ],
        "options": {"temperature": 0.6, "top_p": 0.95, "top_k": 20, "num_predict": 8192, "seed": 42},
        "think": True,
    }
).encode()


def ollama_chat_stream(events: int) -> bytes:
    """Thinking for the first fifth, then answer tokens, a tool call, and the done line."""
    lines = []
    for i in range(events - 2):
        piece = PARAGRAPH.format(i=i)[i % 40 : i % 40 + 12]
        message = {"role": "assistant", "content": "", "thinking": piece} if i < events // 5 else {
            "role": "assistant", "content": piece}  # fmt: skip
        lines.append({"model": "qwen3:8b", "created_at": f"2025-06-10T09:12:33.{i:09d}Z", "message": message,
                      "done": False})  # fmt: skip
    call = {"function": {"name": "save", "arguments": {"title": "Manual", "sections": [1, 2, 3]}}}
    lines.append({"model": "qwen3:8b", "created_at": "2025-06-10T09:13:00.000000000Z",
                  "message": {"role": "assistant", "content": "", "tool_calls": [call]}, "done": False})  # fmt: skip
    lines.append({"model": "qwen3:8b", "created_at": "2025-06-10T09:13:00.100000000Z",
                  "message": {"role": "assistant", "content": ""}, "done_reason": "stop", "done": True,
                  "total_duration": 4883583458, "load_duration": 1334875, "prompt_eval_count": 26,
                  "prompt_eval_duration": 342546000, "eval_count": events, "eval_duration": 4535599000})  # fmt: skip
    return "".join(json.dumps(line, ensure_ascii=False) + "\n" for line in lines).encode()


def python_ollama_stream(req: bytes, resp: bytes) -> dict[str, Any]:
    content: list[str] = []
    thinking: list[str] = []
    calls: list[Any] = []
    last: dict[str, Any] = {}
    for line in resp.splitlines():
        chunk = json.loads(line)
        message = chunk.get("message") or {}
        if isinstance(message.get("content"), str):
            content.append(message["content"])
        if isinstance(message.get("thinking"), str):
            thinking.append(message["thinking"])
        calls += message.get("tool_calls") or []
        last = chunk
    body = {k: v for k, v in last.items() if k != "message"}
    body["message"] = {"role": "assistant", "content": "".join(content), "thinking": "".join(thinking)}
    if calls:
        body["message"]["tool_calls"] = calls
    out: dict[str, Any] = {"response_model": body.get("model"), "input_tokens": body.get("prompt_eval_count"),
                           "output_tokens": body.get("eval_count"), "decoded_response": dumps(body).encode()}  # fmt: skip
    parts = []
    if body["message"]["thinking"]:
        parts.append({"type": "reasoning", "content": body["message"]["thinking"]})
    if body["message"]["content"]:
        parts.append({"type": "text", "content": body["message"]["content"]})
    parts += [
        {"type": "tool_call", "name": c["function"]["name"], "arguments": c["function"]["arguments"]} for c in calls
    ]
    reason = body.get("done_reason")
    out["finish_reasons"] = [reason] if reason else None
    entry: dict[str, Any] = {"role": "assistant", "parts": parts}
    if reason in ("stop", "length"):
        entry["finish_reason"] = reason
    out["output_messages"] = dumps([entry])
    request = json.loads(req)
    options = request.get("options") or {}
    out.update(request_model=request.get("model"), stream=request.get("stream", True), temperature=options.get("temperature"),
               top_p=options.get("top_p"), top_k=options.get("top_k"), max_tokens=options.get("num_predict"),
               seed=options.get("seed"))  # fmt: skip
    system, inputs = [], []
    for message in request.get("messages", []):
        if message.get("role") == "system":
            system.append({"type": "text", "content": message["content"]})
        else:
            inputs.append({"role": message["role"], "parts": [{"type": "text", "content": message["content"]}]})
    out["system_instructions"] = dumps(system) if system else None
    out["input_messages"] = dumps(inputs) if inputs else None
    return out


def ollama_rows(events: int, repeat: int) -> list[dict]:
    name, path, resp = f"ollama chat stream {events} lines", "/api/chat", ollama_chat_stream(events)
    record = parse_llm_semantics("127.0.0.1:11434", path, OLLAMA_REQUEST, resp)
    expected = python_ollama_stream(OLLAMA_REQUEST, resp)
    assert record is not None and record.reassembled_from_stream
    assert json.loads(record.output_messages or "") == json.loads(expected["output_messages"]), name
    assert (record.input_tokens, record.max_tokens) == (expected["input_tokens"], expected["max_tokens"]), name
    ours = best(lambda: parse_llm_semantics("127.0.0.1:11434", path, OLLAMA_REQUEST, resp), repeat)
    lines = resp.splitlines()
    return [
        {"case": name, "ours_s": ours, "peer": "python json.loads extraction",
         "peer_s": best(lambda: python_ollama_stream(OLLAMA_REQUEST, resp), repeat)},
        {"case": name, "ours_s": ours, "peer": "orjson.loads per line (pre-split)",
         "peer_s": best(lambda: [orjson.loads(line) for line in lines], repeat)},
    ]  # fmt: skip


# --- harness ---------------------------------------------------------------------------------


def best(fn: Callable[[], object], repeat: int) -> float:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def run(quick: bool = False) -> list[dict]:
    size = (128 << 10) if quick else (1 << 20)
    events = 500 if quick else 5000
    repeat = 3 if quick else 7
    rows = []
    cases = [
        (
            f"chat response {size >> 10} KiB",
            OPENAI_HOST,
            "/v1/chat/completions",
            chat_response(size),
            python_openai,
            False,
        ),
        (
            f"chat response {size >> 10} KiB, file tool call",
            OPENAI_HOST,
            "/v1/chat/completions",
            file_tool_response(size),
            python_openai,
            False,
        ),
        (
            f"chat response {size >> 10} KiB, logprobs",
            OPENAI_HOST,
            "/v1/chat/completions",
            logprobs_response(size),
            python_openai,
            False,
        ),
        (
            f"openai stream {events} events",
            OPENAI_HOST,
            "/v1/chat/completions",
            openai_stream(events),
            python_openai_stream,
            True,
        ),
        (
            f"anthropic stream {events} events",
            ANTHROPIC_HOST,
            "/v1/messages",
            anthropic_stream(events),
            python_anthropic_stream,
            True,
        ),
        (
            f"responses stream {events} events",
            OPENAI_HOST,
            "/v1/responses",
            responses_stream(events),
            python_responses_stream,
            True,
        ),
    ]
    for name, host, path, resp, python_peer, streamed in cases:
        request = RESPONSES_REQUEST if path == "/v1/responses" else REQUEST
        record = parse_llm_semantics(host, path, request, resp)
        expected = python_peer(request, resp)
        assert record is not None and record.output_messages is not None
        assert json.loads(record.output_messages)[0]["parts"] == json.loads(expected["output_messages"])[0]["parts"], (
            name
        )

        datas = [data for _, data in sse_data(resp) if data != "[DONE]"] if streamed else [resp]
        floor_name = "orjson.loads per event (pre-split)" if streamed else "orjson.loads of the body"
        # In turn, so that load from elsewhere on the machine hits all three alike.
        times = interleaved_best_of(
            {
                "ours": lambda: parse_llm_semantics(host, path, request, resp),
                "peer": lambda: python_peer(request, resp),
                "floor": lambda: [orjson.loads(d) for d in datas],
            },
            repeat,
        )
        rows.append(
            {"case": name, "ours_s": times["ours"], "peer": "python json.loads extraction", "peer_s": times["peer"]}
        )
        rows.append({"case": name, "ours_s": times["ours"], "peer": floor_name, "peer_s": times["floor"]})
    rows += google_rows(events, repeat)
    rows += ollama_rows(events, repeat)
    rows += bedrock_rows(events, repeat)
    return rows


# --- AWS Bedrock ConverseStream ----------------------------------------------------------------


def converse_stream(events: int) -> bytes:
    """Events as Bedrock frames them, each payload with its padding member "p"."""
    from aws_event_stream import event

    out = [event("messageStart", {"role": "assistant", "p": "abcdefghijklmn"})]
    for i in range(events - 4):
        out.append(
            event("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"text": f" token{i}"}, "p": "abcdefgh"})
        )
    out.append(event("contentBlockStop", {"contentBlockIndex": 0, "p": "abcdefghijklmnopq"}))
    out.append(event("messageStop", {"stopReason": "end_turn", "p": "abcdefghijkl"}))
    usage = {"inputTokens": 10, "outputTokens": events - 4, "totalTokens": events + 6}
    out.append(event("metadata", {"usage": usage, "metrics": {"latencyMs": 2210}, "p": "abcdefghi"}))
    return b"".join(out)


CONVERSE_REQUEST = json.dumps(
    {
        "system": [{"text": "You are a careful technical writer."}],
        "messages": [{"role": "user", "content": [{"text": "Write the full operations manual, with examples."}]}],
        "inferenceConfig": {"maxTokens": 16384, "temperature": 0.3},
    }
).encode()

BEDROCK_OTEL = {"end_turn": "stop", "stop_sequence": "stop", "max_tokens": "length", "tool_use": "tool_call"}


# boto3 reads an event stream in urllib3's 64 KiB pieces; its buffer is fed the same way here.
PIECE = 1 << 16


def event_stream_messages(resp: bytes) -> Iterator[Any]:
    from botocore.eventstream import EventStreamBuffer

    buffer = EventStreamBuffer()
    for at in range(0, len(resp), PIECE):
        buffer.add_data(resp[at : at + PIECE])
        yield from buffer


def struct_messages(resp: bytes) -> Iterator[tuple[dict[str, Any], bytes]]:
    """Hand-written framing: struct and zlib.crc32, string headers only (all Bedrock sends)."""
    import struct
    import zlib

    at = 0
    while at + 12 <= len(resp):
        total, headers_size, prelude_crc = struct.unpack_from(">III", resp, at)
        if zlib.crc32(resp[at : at + 8]) != prelude_crc or at + total > len(resp):
            return
        end = at + total
        if zlib.crc32(resp[at : end - 4]) != struct.unpack_from(">I", resp, end - 4)[0]:
            return
        headers, pos, stop = {}, at + 12, at + 12 + headers_size
        while pos < stop:
            name_size = resp[pos]
            name = resp[pos + 1 : pos + 1 + name_size].decode()
            pos += 1 + name_size
            if resp[pos] != 7:
                return
            (size,) = struct.unpack_from(">H", resp, pos + 1)
            headers[name] = resp[pos + 3 : pos + 3 + size].decode()
            pos += 3 + size
        yield headers, resp[stop : end - 4]
        at = end


def python_converse_stream(
    req: bytes, resp: bytes, framing: Callable[[bytes], Iterator[Any]] | None = None
) -> dict[str, Any]:
    text: list[str] = []
    stop: str | None = None
    usage: dict[str, Any] = {}
    messages = framing(resp) if framing else ((m.headers, m.payload) for m in event_stream_messages(resp))
    for headers, payload in messages:
        if headers.get(":message-type") != "event":
            continue
        kind = headers.get(":event-type")
        event = json.loads(payload)
        if kind == "contentBlockDelta":
            delta = event.get("delta") or {}
            if isinstance(delta.get("text"), str):
                text.append(delta["text"])
        elif kind == "messageStop":
            stop = event.get("stopReason")
        elif kind == "metadata":
            usage = event.get("usage") or {}
    out: dict[str, Any] = {
        "finish_reasons": [stop],
        "input_tokens": usage.get("inputTokens"),
        "output_tokens": usage.get("outputTokens"),
    }
    out["output_messages"] = dumps(
        [
            {
                "role": "assistant",
                "parts": [{"type": "text", "content": "".join(text)}],
                "finish_reason": BEDROCK_OTEL.get(str(stop)),
            }
        ]
    )
    request = json.loads(req)
    config = request.get("inferenceConfig") or {}
    out.update(max_tokens=config.get("maxTokens"), temperature=config.get("temperature"))
    out["system_instructions"] = dumps([{"type": "text", "content": b["text"]} for b in request.get("system", [])])
    inputs = [
        {"role": m["role"], "parts": [{"type": "text", "content": b["text"]} for b in m["content"]]}
        for m in request["messages"]
    ]
    out["input_messages"] = dumps(inputs)
    return out


def bedrock_rows(events: int, repeat: int) -> list[dict]:
    import pathlib
    import sys

    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
    name = f"bedrock converse stream {events} events"
    host, path = (
        "bedrock-runtime.us-east-1.amazonaws.com",
        "/model/anthropic.claude-3-5-sonnet-20240620-v1%3A0/converse-stream",
    )
    resp = converse_stream(events)
    record = parse_llm_semantics(host, path, CONVERSE_REQUEST, resp)
    expected = python_converse_stream(CONVERSE_REQUEST, resp)
    assert record is not None and record.output_messages == expected["output_messages"], name
    assert (record.input_tokens, record.input_messages) == (expected["input_tokens"], expected["input_messages"])

    def framing_only() -> list[Any]:
        return list(event_stream_messages(resp))

    ours = best(lambda: parse_llm_semantics(host, path, CONVERSE_REQUEST, resp), repeat)
    peer = best(lambda: python_converse_stream(CONVERSE_REQUEST, resp), repeat)
    floor = best(framing_only, repeat)
    assert python_converse_stream(CONVERSE_REQUEST, resp, struct_messages) == expected
    by_hand = best(lambda: python_converse_stream(CONVERSE_REQUEST, resp, struct_messages), repeat)
    return [
        {"case": name, "ours_s": ours, "peer": "botocore EventStreamBuffer + json.loads", "peer_s": peer},
        {"case": name, "ours_s": ours, "peer": "struct + zlib.crc32 framing + json.loads", "peer_s": by_hand},
        {"case": name, "ours_s": ours, "peer": "botocore EventStreamBuffer framing alone", "peer_s": floor},
    ]


# --- instruction counts ----------------------------------------------------------------------

# Wall time on a shared machine is noisy; callgrind counts the instructions of
# parse_llm_semantics and of orjson.loads (its exported C entry `loads`) in one
# process, on the same body.
COUNTED_CASES = {
    "chat response 1024 KiB": lambda: chat_response(1 << 20),
    "chat response 1024 KiB, file tool call": lambda: file_tool_response(1 << 20),
    "chat response 1024 KiB, logprobs": lambda: logprobs_response(1 << 20),
}
COUNTED_CALLS = 5


def counted_child(case: str) -> None:
    resp = COUNTED_CASES[case]()
    for _ in range(COUNTED_CALLS):
        parse_llm_semantics(OPENAI_HOST, "/v1/chat/completions", REQUEST, resp)
        orjson.loads(resp)


def instruction_counts() -> list[dict]:
    """Instructions per call, ours and orjson.loads, for each counted case (needs valgrind)."""
    import re
    import subprocess
    import sys
    import tempfile

    rows = []
    for case in COUNTED_CASES:
        with tempfile.NamedTemporaryFile(suffix=".callgrind") as out:
            subprocess.run(
                ["valgrind", "--tool=callgrind", "--toggle-collect=*parse_llm_semantics*", "--toggle-collect=loads",
                 f"--callgrind-out-file={out.name}", sys.executable, __file__, "--counted-child", case],
                check=True, capture_output=True,
            )  # fmt: skip
            report = subprocess.run(
                ["callgrind_annotate", "--inclusive=yes", "--threshold=100", out.name],
                check=True, capture_output=True, text=True,
            ).stdout  # fmt: skip
        counts = {}
        for name, pattern in (("ours", r"::parse_llm_semantics\("), ("orjson", r":loads \[")):
            line = next(line for line in report.splitlines() if re.search(pattern, line))
            counts[name] = int(line.split()[0].replace(",", "")) // COUNTED_CALLS
        rows.append({"case": case, **counts})
    return rows


if __name__ == "__main__":
    import sys

    if sys.argv[1:2] == ["--counted-child"]:
        counted_child(sys.argv[2])
        sys.exit()
    if sys.argv[1:2] == ["--instructions"]:
        for r in instruction_counts():
            print(f"{r['case']:<40}  ours {r['ours']:>12,} instructions  orjson.loads {r['orjson']:>12,}"
                  f"  ratio {r['orjson'] / r['ours']:5.2f}x")  # fmt: skip
        sys.exit()
    results = run()
    width = max(len(r["case"]) for r in results)
    for r in results:
        print(f"{r['case']:<{width}}  ours {r['ours_s'] * 1e3:8.2f} ms  {r['peer']:<36} {r['peer_s'] * 1e3:8.2f} ms"
              f"  ratio {r['peer_s'] / r['ours_s']:6.2f}x")  # fmt: skip
