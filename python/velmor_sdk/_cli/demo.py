"""``python -m velmor_sdk demo``: a typical exchange, end to end, on bundled captures."""

from __future__ import annotations

import argparse
import json

from velmor_sdk import model
from velmor_sdk._cli import spans
from velmor_sdk._cli.captures import Record, direction, sample
from velmor_sdk._cli.otlp_post import post_bodies
from velmor_sdk._cli.output import Report
from velmor_sdk._velmor_native import Limits, codec, protocol


def http1_exchange(records: list[Record]) -> tuple[protocol.RawHttpMessage, protocol.RawHttpMessage]:
    requests, responses = protocol.Http1Parser(True), protocol.Http1Parser(False)
    got_requests = [m for chunk in direction(records, True) for m in requests.feed(chunk)]
    got_responses = [m for chunk in direction(records, False) for m in responses.feed(chunk)]
    return got_requests[0], got_responses[0]


def run_llm(report: Report, trace: model.Id, clock: spans.Clock, name: str, limits: Limits) -> model.Span:
    request, response = http1_exchange(sample(name))
    host = spans.header(request.headers, "host") or ""
    semantics = protocol.parse_llm_semantics(host, request.path or "", request.body, response.body, limits)
    if semantics is None:
        raise RuntimeError(f"{name}: not recognised as an LLM exchange")
    report.heading(f"{name}: {request.method} https://{host}{request.path} -> {response.status}")
    report.table(
        ["field", "value"],
        [
            ("content-encoding", spans.header(response.headers, "content-encoding")),
            ("captured body", f"{len(response.body)} bytes"),
            ("provider / operation", f"{semantics.provider} / {semantics.operation}"),
            ("models", f"{semantics.request_model} -> {semantics.response_model}"),
            ("tokens in / out", f"{semantics.input_tokens} / {semantics.output_tokens}"),
            ("finish reasons", semantics.finish_reasons),
            ("reassembled from stream", semantics.reassembled_from_stream),
            ("output messages", semantics.output_messages),
        ],
    )
    start, end = clock.span(850)
    exchange = spans.HttpExchange(
        method=request.method or "POST",
        scheme="https",
        host=host,
        port=443,
        path=request.path or "",
        status=response.status or 0,
        request_body=request.body,
        response_body=response.body,
        start_ns=start,
        end_ns=end,
        request_headers=request.headers,
        response_headers=response.headers,
        timing=model.Timing(ttfb_ms=180.0, transfer_ms=670.0),
        connection_id=f"{host}:443#1",
        limitations=request.limitations + response.limitations,
    )
    return spans.llm_span(trace, semantics, exchange)


def run_mcp(report: Report, trace: model.Id, parent: model.Id, clock: spans.Clock) -> list[model.Span]:
    records = sample("mcp_session.cap")
    client, server = protocol.JsonRpcParser(), protocol.JsonRpcParser()
    sent = [m for chunk in direction(records, True) for m in client.feed(chunk)]
    answered = {m.id: m for chunk in direction(records, False) for m in server.feed(chunk)}
    report.heading("mcp_session.cap: newline JSON-RPC over stdio")
    rows, result = [], []
    for message in sent:
        response = answered.get(message.id) if message.id is not None else None
        outcome = "-" if response is None else ("error" if response.error is not None else "result")
        rows.append((message.kind, message.id, message.method, outcome))
        if message.kind == "request" and message.method == "tools/call":
            tool = json.loads(message.params or b"{}").get("name")
            result.append(spans.mcp_span(trace, parent, clock.span(40), message, response, tool, "stdio:travel-tools"))
    report.table(["kind", "id", "method", "answer"], rows)
    return result


def run_grpc(report: Report, trace: model.Id, clock: spans.Clock) -> list[model.Span]:
    connection = protocol.Http2Parser()
    transactions = []
    for from_client, data in sample("grpc_http2.cap"):
        _, done = connection.feed(from_client, data)
        transactions.extend(done)
    report.heading("grpc_http2.cap: a gRPC call over HTTP/2")
    rows = []
    for t in transactions:
        request, response = protocol.parse_grpc_frames(t.request_body), protocol.parse_grpc_frames(t.response_body)
        status = protocol.grpc_status_name(t.grpc_status) if t.grpc_status is not None else None
        rows.append((t.stream_id, t.method, t.path, t.status, len(request.messages), len(response.messages), status))
    report.table(["stream", "method", "path", "status", "req msgs", "resp msgs", "grpc-status"], rows)
    return [spans.grpc_span(trace, clock, t) for t in transactions]


def run_websocket(report: Report, trace: model.Id, clock: spans.Clock) -> model.Span:
    records = sample("websocket_session.cap")
    results = {}
    for from_client in (True, False):
        parser = protocol.WsParser()
        frames, messages = [], []
        for chunk in direction(records, from_client):
            fed = parser.feed(chunk)
            frames += fed.frames
            messages += fed.messages
        results[from_client] = (frames, messages)
    report.heading("websocket_session.cap: WebSocket frames both ways")
    rows = []
    for from_client, (frames, messages) in results.items():
        opcodes = ", ".join(f.opcode + ("" if f.fin else "(more)") for f in frames)
        rows.append(("client" if from_client else "server", len(frames), len(messages), opcodes))
    report.table(["from", "frames", "messages", "opcodes"], rows)
    return spans.websocket_span(
        trace, clock, "wss://realtime.example.com/v1/realtime", results[True][1], results[False][1], False
    )


def run(args: argparse.Namespace) -> int:
    report = Report()
    limits = Limits()
    clock = spans.Clock()
    trace = model.Id.random(16)

    openai = run_llm(report, trace, clock, "openai_chat_stream.cap", limits)
    anthropic = run_llm(report, trace, clock, "anthropic_stream.cap", limits)
    tools = run_mcp(report, trace, openai.context.span_id, clock)
    grpc = run_grpc(report, trace, clock)
    websocket = run_websocket(report, trace, clock)
    envelope = spans.envelope([openai, anthropic, *tools, *grpc, websocket], service="velmor-demo")

    report.heading("Encoding the envelope")
    plain = codec.encode_envelope_py(envelope, limits=limits)
    masked = codec.encode_envelope_py(envelope, pii_mode="mask", limits=limits)
    decoded = codec.decode_envelope_py(masked)
    first_input = decoded["items"][0]["span"]["input_data"]
    bodies, dropped = codec.encode_otlp_requests(envelope, pii_mode="mask", limits=limits, compress=True)
    report.table(
        ["step", "result"],
        [
            ("spans in the envelope", len(envelope.spans)),
            ("envelope, zstd", f"{len(plain)} bytes"),
            ("envelope, masked, zstd", f"{len(masked)} bytes"),
            ("decoded items", len(decoded["items"])),
            ("OTLP bodies (gzip)", ", ".join(f"{len(b)} bytes" for b in bodies)),
            ("spans dropped", dropped),
        ],
    )
    report.heading("PII masking of the first prompt (decoded from the masked envelope)")
    report.line(_text(first_input))

    if args.endpoint:
        report.heading(f"Posting {len(bodies)} OTLP bodies to {args.endpoint}")
        answers = post_bodies(args.endpoint, bodies)
        report.table(
            ["body", "bytes", "status", "answer"],
            [(i, len(b), status, reason) for i, (b, (status, reason)) in enumerate(zip(bodies, answers))],
        )
        report.line(f"spans dropped before sending: {dropped}")
        if any(status is None or status >= 300 for status, _ in answers):
            return 1
    return 0


def _text(value: object) -> str:
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    return str(value)


def add_parser(commands: argparse._SubParsersAction) -> None:
    parser = commands.add_parser("demo", help="run a typical exchange end to end on bundled captures")
    parser.add_argument("--endpoint", metavar="URL", help="POST the OTLP bodies to this OTLP/HTTP traces URL")
    parser.set_defaults(handler=run)
