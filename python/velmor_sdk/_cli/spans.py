"""Spans built from parser and semantic-extraction results, as the kit would."""

from __future__ import annotations

import json
import time
from dataclasses import dataclass, field
from urllib.parse import urlsplit

from velmor_sdk import model
from velmor_sdk._cli import headers as headers_module
from velmor_sdk._velmor_native import protocol


class Clock:
    """Monotonic fake timestamps so a demo's spans nest and order sensibly."""

    def __init__(self) -> None:
        self.now = time.time_ns()

    def span(self, duration_ms: float) -> tuple[int, int]:
        start = self.now
        self.now += int(duration_ms * 1_000_000)
        return start, self.now


def header(headers: list[tuple[str, str]], name: str) -> str | None:
    return headers_module.header(headers, name)


@dataclass
class HttpExchange:
    """The transport facts of one HTTP exchange, as seen on the wire or read from a HAR entry."""

    method: str
    scheme: str
    host: str
    port: int
    path: str
    status: int
    request_body: bytes
    response_body: bytes
    start_ns: int
    end_ns: int
    request_headers: list[tuple[str, str]] = field(default_factory=list)
    response_headers: list[tuple[str, str]] = field(default_factory=list)
    timing: model.Timing = field(default_factory=model.Timing)
    limitations: list[str] = field(default_factory=list)
    connection_id: str = ""
    capture_source: model.CaptureSource = model.CaptureSource.SSL
    aborted: bool = False  # the connection ended before the response did
    error: str | None = None  # why there is no response from upstream

    @property
    def url(self) -> str:
        default = {"http": 80, "https": 443, "ws": 80, "wss": 443}.get(self.scheme)
        port = "" if self.port == default else f":{self.port}"
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{self.scheme}://{host}{port}{headers_module.strip_credential_query(self.path)}"


def _http_transport(exchange: HttpExchange, streaming: bool, sse: bool) -> model.Transport:
    return model.Transport(
        timing=exchange.timing,
        connection_id=exchange.connection_id or f"{exchange.host}:{exchange.port}",
        protocol=model.Protocol.HTTP,
        request_size=len(exchange.request_body),
        response_size=len(exchange.response_body),
        is_streaming=streaming,
        is_final_chunk=not exchange.aborted,
        http=model.HttpInfo(method=exchange.method, url=exchange.url, status_code=exchange.status),
        sse=model.SseInfo() if sse else None,
    )


def _status(exchange: HttpExchange) -> tuple[model.StatusCode, str]:
    if exchange.error:
        return model.StatusCode.ERROR, exchange.error
    if exchange.aborted:
        return model.StatusCode.ERROR, "response aborted before it was complete"
    if exchange.status >= 400 or exchange.status == 0:
        return model.StatusCode.ERROR, f"HTTP {exchange.status}"
    return model.StatusCode.OK, ""


def _header_pairs(exchange: HttpExchange) -> list[tuple[str, object]]:
    return [
        *headers_module.header_attributes("http.request.header.", exchange.request_headers),
        *headers_module.header_attributes("http.response.header.", exchange.response_headers),
    ]


def _integrity(exchange: HttpExchange, limitations: list[str]) -> model.CaptureIntegrity:
    if exchange.aborted:
        limitations = [*limitations, "unit_interrupted"]
    return model.CaptureIntegrity(
        limitations=limitations, truncated=exchange.aborted, response_body_captured=not exchange.error
    )


def llm_span(trace: model.Id, semantics: protocol.LlmSemantics, exchange: HttpExchange) -> model.Span:
    operation = semantics.operation
    gen_ai = model.GenAi(
        operation=operation,
        provider=semantics.provider,
        request_model=semantics.request_model,
        response_model=semantics.response_model,
        response_id=semantics.response_id,
        input_tokens=semantics.input_tokens,
        output_tokens=semantics.output_tokens,
        cache_read_input_tokens=semantics.cache_read_input_tokens,
        cache_creation_input_tokens=semantics.cache_creation_input_tokens,
        reasoning_output_tokens=semantics.reasoning_output_tokens,
        max_tokens=semantics.max_tokens,
        seed=semantics.seed,
        choice_count=semantics.choice_count,
        temperature=semantics.temperature,
        top_p=semantics.top_p,
        top_k=semantics.top_k,
        frequency_penalty=semantics.frequency_penalty,
        presence_penalty=semantics.presence_penalty,
        time_to_first_chunk_s=exchange.timing.ttfb_ms / 1000 if semantics.stream and exchange.timing.ttfb_ms else None,
        stream=semantics.stream,
        stop_sequences=semantics.stop_sequences,
        finish_reasons=semantics.finish_reasons,
        output_type=semantics.output_type,
    )
    extra: list[tuple[str, object]] = []
    for key, value in (
        ("gen_ai.input.messages", semantics.input_messages),
        ("gen_ai.output.messages", semantics.output_messages),
        ("gen_ai.system_instructions", semantics.system_instructions),
    ):
        if value is not None:
            extra.append((key, value))
    extra.extend(_header_pairs(exchange))
    limitations = list(exchange.limitations)
    if semantics.reassembled_from_stream:
        limitations.append("reassembled_from_stream")
    return _exchange_span(
        trace,
        exchange,
        f"{operation} {semantics.request_model or ''}".strip(),
        semantics.decoded_response or exchange.response_body,
        extra,
        limitations,
        bool(semantics.stream),
        semantics.reassembled_from_stream,
        gen_ai=gen_ai,
    )


def http_span(trace: model.Id, exchange: HttpExchange) -> model.Span:
    """An HTTP client span for an exchange that is not a language-model call."""
    content_type = header(exchange.response_headers, "content-type") or ""
    path = exchange.path.split("?", 1)[0] or "/"
    error_type = (
        str(exchange.status) if exchange.status >= 400 else ("upstream_unreachable" if exchange.error else None)
    )
    return _exchange_span(
        trace,
        exchange,
        f"{exchange.method} {path}",
        exchange.response_body,
        _header_pairs(exchange),
        list(exchange.limitations),
        content_type.startswith("text/event-stream"),
        False,
        error_type=error_type,
    )


def _exchange_span(
    trace: model.Id,
    exchange: HttpExchange,
    name: str,
    output: bytes,
    extra: list[tuple[str, object]],
    limitations: list[str],
    streaming: bool,
    sse: bool,
    gen_ai: model.GenAi | None = None,
    error_type: str | None = None,
) -> model.Span:
    status, message = _status(exchange)
    return model.Span(
        context=model.SpanContext(trace, model.Id.random(8)),
        name=name,
        start_time_ns=exchange.start_ns,
        end_time_ns=exchange.end_ns,
        kind=model.SpanKind.CLIENT,
        status=status,
        status_message=message,
        input_data=exchange.request_body,
        output_data=output,
        error_type=error_type,
        server_address=exchange.host,
        server_port=exchange.port,
        capture_sources=[exchange.capture_source],
        extra=extra,
        gen_ai=gen_ai,
        transport=_http_transport(exchange, streaming, sse),
        capture_integrity=_integrity(exchange, limitations),
    )


def mcp_span(
    trace: model.Id,
    parent: model.Id | None,
    times: tuple[int, int],
    request: protocol.JsonRpcMessage,
    response: protocol.JsonRpcMessage | None,
    tool_name: str | None,
    connection_id: str,
) -> model.Span:
    start, end = times
    code, text = rpc_error(response.error) if response is not None and response.error is not None else (None, None)
    failed = response is not None and response.error is not None
    if response is None:
        status, message = model.StatusCode.ERROR, "no response before the connection ended"
    elif failed:
        status, message = model.StatusCode.ERROR, text or "error"
    elif tool_name and response.result and _is_error_result(response.result):
        failed, status, message = True, model.StatusCode.ERROR, "tool result has isError set"
    else:
        status, message = model.StatusCode.OK, ""
    extra: list[tuple[str, object]] = [("rpc.system", "jsonrpc"), ("rpc.method", str(request.method))]
    if code is not None:
        extra.append(("rpc.jsonrpc.error_code", str(code)))
    if text is not None:
        extra.append(("rpc.jsonrpc.error_message", text))
    return model.Span(
        context=model.SpanContext(trace, model.Id.random(8)),
        parent_span_id=parent,
        name=f"execute_tool {tool_name}" if tool_name else str(request.method),
        start_time_ns=start,
        end_time_ns=end,
        kind=model.SpanKind.CLIENT,
        status=status,
        status_message=message,
        input_data=request.params or b"",
        output_data=(response.error or response.result or b"") if response else b"",
        error_type=str(code) if code is not None else ("tool_error" if failed else None),
        capture_sources=[model.CaptureSource.STDIO],
        extra=extra,
        gen_ai=model.GenAi(operation="execute_tool") if tool_name else None,
        tool=model.Tool(
            name=tool_name, call_id=request.id, type="extension", execution_type=model.ToolExecutionType.IPC
        )
        if tool_name
        else None,
        transport=model.Transport(
            protocol=model.Protocol.MCP_STDIO,
            connection_id=connection_id,
            mcp=model.McpInfo(rpc_method=str(request.method), rpc_id=request.id),
        ),
        capture_integrity=model.CaptureIntegrity(
            limitations=[] if response is not None else ["unit_interrupted"], truncated=response is None
        ),
    )


def _is_error_result(result: bytes) -> bool:
    try:
        value = json.loads(result)
    except ValueError:
        return False
    return isinstance(value, dict) and value.get("isError") is True


def rpc_error(error: bytes) -> tuple[int | None, str | None]:
    """The code and message of a JSON-RPC error object; None for what is missing or malformed."""
    try:
        value = json.loads(error)
    except ValueError:
        return None, None
    if not isinstance(value, dict):
        return None, None
    code, message = value.get("code"), value.get("message")
    return (
        code if isinstance(code, int) and not isinstance(code, bool) else None,
        message if isinstance(message, str) else None,
    )


def grpc_span(trace: model.Id, clock: Clock, transaction: protocol.Http2Transaction) -> model.Span:
    start, end = clock.span(25)
    _, service, method = (transaction.path.split("/") + ["", ""])[:3]
    code = transaction.grpc_status
    return model.Span(
        context=model.SpanContext(trace, model.Id.random(8)),
        name=f"{service}/{method}",
        start_time_ns=start,
        end_time_ns=end,
        kind=model.SpanKind.CLIENT,
        status=model.StatusCode.OK if code == 0 else model.StatusCode.ERROR,
        status_message=transaction.grpc_message or "",
        input_data=transaction.request_body,
        output_data=transaction.response_body,
        capture_sources=[model.CaptureSource.GRPC],
        transport=model.Transport(
            protocol=model.Protocol.GRPC,
            connection_id="booking.internal:443#h2",
            request_size=len(transaction.request_body),
            response_size=len(transaction.response_body),
            grpc=model.GrpcInfo(
                service=service, method=method, stream_id=transaction.stream_id, status_code=code, encoding="identity"
            ),
        ),
    )


def websocket_span(
    trace: model.Id, clock: Clock, url: str, sent: list[bytes], received: list[bytes], truncated: bool
) -> model.Span:
    start, end = clock.span(1200)
    return model.Span(
        context=model.SpanContext(trace, model.Id.random(8)),
        name=f"websocket {urlsplit(url).path or '/'}",
        start_time_ns=start,
        end_time_ns=end,
        kind=model.SpanKind.CLIENT,
        input_data=b"\n".join(sent),
        output_data=b"\n".join(received),
        capture_sources=[model.CaptureSource.WEBSOCKET],
        transport=model.Transport(
            protocol=model.Protocol.WEBSOCKET,
            connection_id=url,
            is_streaming=True,
            request_size=sum(map(len, sent)),
            response_size=sum(map(len, received)),
            websocket=model.WebSocketInfo(opcode=1, direction="bidirectional"),
        ),
        capture_integrity=model.CaptureIntegrity(limitations=["ws_payload_truncated"] if truncated else []),
    )


def envelope(spans: list[model.Span], service: str, environment: str = "demo") -> model.Envelope:
    import platform

    sdk = model.SdkInfo(
        python_version=platform.python_version(),
        os=platform.system().lower(),
        arch=platform.machine(),
        adapters=["openai", "anthropic", "mcp"],
        interceptors=["ssl", "stdio", "grpc", "websocket"],
    )
    return model.Envelope(
        header=model.EnvelopeHeader(
            sdk=sdk,
            event_id=model.Id.random(16).value.hex(),
            sent_at_ns=time.time_ns(),
            resource=model.ResourceInfo(service_name=service, release="0.1.0", environment=environment),
        ),
        spans=spans,
    )
