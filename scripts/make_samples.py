"""Writes the sample captures bundled with the package (python/velmor_sdk/samples/).

A development tool: it uses h2 and wsproto to produce real HTTP/2 and WebSocket
bytes. The captures are committed, so the demo needs neither at run time.

Capture format (*.cap): a sequence of records, each one byte of direction
(1 = client to server, 0 = server to client), a 4-byte big-endian length and
the bytes captured in that read.
"""

from __future__ import annotations

import gzip
import json
import pathlib
import struct

import h2.config
import h2.connection
import h2.events
from wsproto.connection import Connection, ConnectionType
from wsproto.events import BytesMessage, CloseConnection, Ping, TextMessage

OUT = pathlib.Path(__file__).resolve().parents[1] / "python" / "velmor_sdk" / "samples"


def write_capture(name: str, records: list[tuple[bool, bytes]]) -> None:
    blob = b"".join(
        bytes([1 if from_client else 0]) + struct.pack(">I", len(data)) + data for from_client, data in records
    )
    (OUT / name).write_bytes(blob)


def compact(obj) -> str:
    return json.dumps(obj, separators=(",", ":"))


def chunked(body: bytes, size: int) -> bytes:
    out = b""
    for i in range(0, len(body), size):
        piece = body[i : i + size]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return out + b"0\r\n\r\n"


def openai_stream() -> None:
    request = {
        "messages": [
            {"role": "system", "content": "You are a terse travel assistant."},
            {
                "role": "user",
                "content": "Book me a table in Lisbon tonight. Reach me at jane.doe@example.com or +1 415 555 0134.",
            },
        ],
        "model": "gpt-4o-mini",
        "stream": True,
        "stream_options": {"include_usage": True},
        "temperature": 0.2,
        "max_tokens": 256,
    }
    body = compact(request).encode()
    head = (
        "POST /v1/chat/completions HTTP/1.1\r\nHost: api.openai.com\r\nAccept-Encoding: gzip, deflate\r\n"
        "Connection: keep-alive\r\nAccept: application/json\r\nContent-Type: application/json\r\n"
        "User-Agent: OpenAI/Python 1.54.0\r\nAuthorization: Bearer sk-demo-redacted\r\n"
        f"Content-Length: {len(body)}\r\n\r\n"
    ).encode()
    base = {
        "id": "chatcmpl-AxDemo42",
        "object": "chat.completion.chunk",
        "created": 1765600000,
        "model": "gpt-4o-mini-2024-07-18",
        "system_fingerprint": "fp_0ba0d124f1",
    }
    events = [
        dict(
            base,
            choices=[
                {
                    "index": 0,
                    "delta": {"role": "assistant", "content": "", "refusal": None},
                    "logprobs": None,
                    "finish_reason": None,
                }
            ],
            usage=None,
        )
    ]
    for piece in ["Done", ": a table for two at ", "Taberna da Rua ", "at 20:00. I will text +1 415 555 0134."]:
        events.append(
            dict(
                base,
                choices=[{"index": 0, "delta": {"content": piece}, "logprobs": None, "finish_reason": None}],
                usage=None,
            )
        )
    events.append(
        dict(base, choices=[{"index": 0, "delta": {}, "logprobs": None, "finish_reason": "stop"}], usage=None)
    )
    events.append(dict(base, choices=[], usage={"prompt_tokens": 41, "completion_tokens": 23, "total_tokens": 64}))
    sse = "".join(f"data: {compact(e)}\n\n" for e in events) + "data: [DONE]\n\n"
    gz = gzip.compress(sse.encode(), mtime=0)
    response = (
        b"HTTP/1.1 200 OK\r\nDate: Sat, 13 Dec 2026 10:00:00 GMT\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
        b"Transfer-Encoding: chunked\r\nConnection: keep-alive\r\nContent-Encoding: gzip\r\n"
        b"openai-processing-ms: 182\r\nx-request-id: req_demo_7f3a\r\n\r\n" + chunked(gz, 97)
    )
    client = head + body
    write_capture(
        "openai_chat_stream.cap",
        [(True, client[:60]), (True, client[60:]), (False, response[:200]), (False, response[200:])],
    )


def anthropic_stream() -> None:
    request = {
        "max_tokens": 1024,
        "messages": [
            {
                "role": "user",
                "content": "Summarise the incident; the on-call key was sk-ant-api03-"
                + "x" * 20
                + " and the card 4111 1111 1111 1111.",
            }
        ],
        "model": "claude-sonnet-4-5",
        "stream": True,
        "system": "You write incident summaries.",
    }
    body = compact(request).encode()
    head = (
        "POST /v1/messages HTTP/1.1\r\nHost: api.anthropic.com\r\nAccept: application/json\r\n"
        "Content-Type: application/json\r\nanthropic-version: 2023-06-01\r\nx-api-key: demo-redacted\r\n"
        f"Content-Length: {len(body)}\r\n\r\n"
    ).encode()
    text_parts = ["The deploy ", "at 09:12 broke ", "checkout; rolled back ", "at 09:40."]
    events = [
        (
            "message_start",
            {
                "type": "message_start",
                "message": {
                    "id": "msg_01DemoXyz",
                    "type": "message",
                    "role": "assistant",
                    "model": "claude-sonnet-4-5-20250929",
                    "content": [],
                    "stop_reason": None,
                    "stop_sequence": None,
                    "usage": {
                        "input_tokens": 58,
                        "cache_creation_input_tokens": 0,
                        "cache_read_input_tokens": 0,
                        "output_tokens": 1,
                    },
                },
            },
        ),
        (
            "content_block_start",
            {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}},
        ),
        ("ping", {"type": "ping"}),
    ]
    for part in text_parts:
        events.append(
            (
                "content_block_delta",
                {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": part}},
            )
        )
    events += [
        ("content_block_stop", {"type": "content_block_stop", "index": 0}),
        (
            "message_delta",
            {
                "type": "message_delta",
                "delta": {"stop_reason": "end_turn", "stop_sequence": None},
                "usage": {"output_tokens": 19},
            },
        ),
        ("message_stop", {"type": "message_stop"}),
    ]
    sse = "".join(f"event: {name}\ndata: {compact(data)}\n\n" for name, data in events).encode()
    response = (
        b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-cache\r\n"
        b"request-id: req_demo_01\r\n" + b"Content-Length: %d\r\n\r\n" % len(sse) + sse
    )
    write_capture("anthropic_stream.cap", [(True, head + body), (False, response)])


def mcp_session() -> None:
    client = [
        {
            "jsonrpc": "2.0",
            "id": 0,
            "method": "initialize",
            "params": {
                "protocolVersion": "2025-06-18",
                "capabilities": {},
                "clientInfo": {"name": "demo-agent", "version": "1.0"},
            },
        },
        {"jsonrpc": "2.0", "method": "notifications/initialized"},
        {"jsonrpc": "2.0", "id": 1, "method": "tools/list", "params": {}},
        {
            "jsonrpc": "2.0",
            "id": 2,
            "method": "tools/call",
            "params": {"name": "search_flights", "arguments": {"from": "SFO", "to": "LIS", "date": "2026-12-20"}},
        },
        {
            "jsonrpc": "2.0",
            "id": 3,
            "method": "tools/call",
            "params": {"name": "book", "arguments": {"flight": "TP236"}},
        },
    ]
    server = [
        {
            "jsonrpc": "2.0",
            "id": 0,
            "result": {
                "protocolVersion": "2025-06-18",
                "capabilities": {"tools": {}},
                "serverInfo": {"name": "travel-tools", "version": "0.3.1"},
            },
        },
        {
            "jsonrpc": "2.0",
            "id": 1,
            "result": {
                "tools": [
                    {"name": "search_flights", "description": "Search flights", "inputSchema": {"type": "object"}},
                    {"name": "book", "description": "Book a flight", "inputSchema": {"type": "object"}},
                ]
            },
        },
        {
            "jsonrpc": "2.0",
            "id": 2,
            "result": {"content": [{"type": "text", "text": "TP236 departs 18:05"}], "isError": False},
        },
        {"jsonrpc": "2.0", "id": 3, "error": {"code": -32602, "message": "payment method required"}},
    ]
    records = []
    for c, s in zip(client, server + [None]):
        records.append((True, (compact(c) + "\n").encode()))
        if s is not None:
            records.append((False, (compact(s) + "\n").encode()))
    write_capture("mcp_session.cap", records)


def grpc_call() -> None:
    client = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    server = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    records: list[tuple[bool, bytes]] = []

    def pump() -> None:
        while True:
            moved = False
            data = client.data_to_send()
            if data:
                records.append((True, data))
                for event in server.receive_data(data):
                    if isinstance(event, h2.events.RequestReceived):
                        stream = event.stream_id
                        server.send_headers(
                            stream,
                            [(":status", "200"), ("content-type", "application/grpc"), ("grpc-encoding", "identity")],
                        )
                        reply = b"\x0a\x0fTP236 confirmed"
                        server.send_data(stream, b"\x00" + struct.pack(">I", len(reply)) + reply)
                        server.send_headers(stream, [("grpc-status", "0"), ("grpc-message", "")], end_stream=True)
                moved = True
            data = server.data_to_send()
            if data:
                records.append((False, data))
                client.receive_data(data)
                moved = True
            if not moved:
                return

    client.initiate_connection()
    pump()
    stream = client.get_next_available_stream_id()
    client.send_headers(
        stream,
        [
            (":method", "POST"),
            (":scheme", "https"),
            (":path", "/travel.v1.Booking/Confirm"),
            (":authority", "booking.internal:443"),
            ("content-type", "application/grpc"),
            ("te", "trailers"),
            ("grpc-timeout", "5S"),
        ],
    )
    message = b"\x0a\x05TP236\x12\x04jane"
    client.send_data(stream, b"\x00" + struct.pack(">I", len(message)) + message, end_stream=True)
    pump()
    write_capture("grpc_http2.cap", records)


def websocket_session() -> None:
    client = Connection(ConnectionType.CLIENT)
    server = Connection(ConnectionType.SERVER)
    records = []
    for text in [
        '{"type":"response.create","response":{"modalities":["text"]}}',
        '{"type":"input_text","text":"What is the weather in Porto?"}',
    ]:
        records.append((True, client.send(TextMessage(data=text))))
    records.append((True, client.send(Ping(payload=b"keepalive"))))
    for text in [
        '{"type":"response.text.delta","delta":"Sunny, "}',
        '{"type":"response.text.delta","delta":"19 C."}',
        '{"type":"response.done"}',
    ]:
        records.append((False, server.send(TextMessage(data=text))))
    records.append((False, server.send(BytesMessage(data=bytes(range(32))))))
    first, second = '{"type":"session.update","session":', '{"voice":"alloy"}}'
    records.append((True, client.send(TextMessage(data=first, message_finished=False))))
    records.append((True, client.send(TextMessage(data=second, message_finished=True))))
    records.append((True, client.send(CloseConnection(code=1000, reason="bye"))))
    write_capture("websocket_session.cap", records)


def main() -> None:
    OUT.mkdir(parents=True, exist_ok=True)
    openai_stream()
    anthropic_stream()
    mcp_session()
    grpc_call()
    websocket_session()
    for path in sorted(OUT.glob("*.cap")):
        print(f"{path.name}: {path.stat().st_size} bytes")


if __name__ == "__main__":
    main()
