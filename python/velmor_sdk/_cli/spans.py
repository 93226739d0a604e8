"""Spans built from parser and semantic-extraction results, as the kit would."""

from __future__ import annotations

import time
from urllib.parse import urlsplit

from velmor_sdk import model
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
    name = name.lower()
    return next((value for key, value in headers if key.lower() == name), None)


def llm_span(
    trace: model.Id,
    clock: Clock,
    semantics: protocol.LlmSemantics,
    host: str,
    method: str,
    path: str,
    status: int,
    request_body: bytes,
    response_body: bytes,
    limitations: list[str],
) -> model.Span:
    start, end = clock.span(850)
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
    if semantics.reassembled_from_stream:
        limitations = [*limitations, "reassembled_from_stream"]
    return model.Span(
        context=model.SpanContext(trace, model.Id.random(8)),
        name=f"{operation} {semantics.request_model or ''}".strip(),
        start_time_ns=start,
        end_time_ns=end,
        kind=model.SpanKind.CLIENT,
        status=model.StatusCode.OK if status < 400 else model.StatusCode.ERROR,
        input_data=request_body,
        output_data=semantics.decoded_response or response_body,
        server_address=host,
        server_port=443,
        capture_sources=[model.CaptureSource.SSL],
        extra=extra,
        gen_ai=gen_ai,
        transport=model.Transport(
            timing=model.Timing(ttfb_ms=180.0, transfer_ms=670.0),
            connection_id=f"{host}:443#1",
            protocol=model.Protocol.HTTP,
            request_size=len(request_body),
            response_size=len(response_body),
            is_streaming=bool(semantics.stream),
            is_final_chunk=True,
            http=model.HttpInfo(method=method, url=f"https://{host}{path}", status_code=status),
            sse=model.SseInfo() if semantics.reassembled_from_stream else None,
        ),
        capture_integrity=model.CaptureIntegrity(limitations=limitations),
    )


def mcp_span(
    trace: model.Id, parent: model.Id, clock: Clock, request: protocol.JsonRpcMessage,
    response: protocol.JsonRpcMessage | None, tool_name: str | None,
) -> model.Span:
    start, end = clock.span(40)
    failed = response is not None and response.error is not None
    return model.Span(
        context=model.SpanContext(trace, model.Id.random(8)),
        parent_span_id=parent,
        name=f"execute_tool {tool_name}" if tool_name else str(request.method),
        start_time_ns=start,
        end_time_ns=end,
        kind=model.SpanKind.CLIENT,
        status=model.StatusCode.ERROR if failed else model.StatusCode.OK,
        status_message="tool call failed" if failed else "",
        input_data=request.params or b"",
        output_data=(response.error or response.result or b"") if response else b"",
        error_type="mcp_error" if failed else None,
        capture_sources=[model.CaptureSource.STDIO],
        gen_ai=model.GenAi(operation="execute_tool") if tool_name else None,
        tool=model.Tool(name=tool_name, call_id=request.id, type="extension",
                        execution_type=model.ToolExecutionType.IPC) if tool_name else None,
        transport=model.Transport(
            protocol=model.Protocol.MCP_STDIO,
            connection_id="stdio:travel-tools",
            mcp=model.McpInfo(rpc_method=str(request.method), rpc_id=request.id),
        ),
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
            grpc=model.GrpcInfo(service=service, method=method, stream_id=transaction.stream_id,
                                status_code=code, encoding="identity"),
        ),
    )


def websocket_span(trace: model.Id, clock: Clock, url: str, sent: list[bytes], received: list[bytes],
                   truncated: bool) -> model.Span:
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


def envelope(spans: list[model.Span], service: str) -> model.Envelope:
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
            resource=model.ResourceInfo(service_name=service, release="0.1.0", environment="demo"),
        ),
        spans=spans,
    )
