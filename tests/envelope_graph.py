"""Envelope object graphs as the kit keeps them, and an independent oracle.

- Dataclasses shaped like the kit's envelope, span and snapshot objects, and
  `sample_envelope` building realistic ones (gen_ai, agent, tool, transport,
  integrity, correlation, events, links, snapshots).
- `oracle()` compiles proto/velmor/v1/*.proto with grpcio-tools into a
  temporary directory and imports the generated modules (protobuf's own
  runtime then parses and serializes the schema).
- `graph_to_pb` converts a graph to the oracle's Envelope message, written
  from the conversion rules independently of the native code; tests compare
  its serialization with ours byte for byte, and the benchmark uses it as the
  peer.
"""

from __future__ import annotations

import enum
import functools
import importlib
import operator
import pathlib
import random
import struct
import sys
import tempfile
from typing import Any

from velmor_sdk.model import (
    Agent,
    CaptureIntegrity,
    CaptureSource,
    Correlation,
    Envelope,
    EnvelopeHeader,
    GenAi,
    HttpInfo,
    Id,
    InputRef,
    LinkReason,
    Protocol,
    ResourceInfo,
    SdkInfo,
    Span,
    SpanContext,
    SpanEvent,
    SpanKind,
    SpanLink,
    SseInfo,
    StateSnapshot,
    StatusCode,
    Timing,
    Tool,
    ToolDefinition,
    ToolExecutionType,
    ToolSet,
    Transport,
)

REPO = pathlib.Path(__file__).resolve().parents[1]
PROTO_DIR = REPO / "proto"


# ---------------------------------------------------------------- oracle


@functools.cache
def oracle() -> Any:
    """The generated velmor.v1 modules, as one namespace: oracle().Envelope, ..."""
    from grpc_tools import protoc

    out = pathlib.Path(tempfile.mkdtemp(prefix="velmor_proto_"))
    files = sorted(str(p) for p in (PROTO_DIR / "velmor" / "v1").glob("*.proto"))
    status = protoc.main(["protoc", f"-I{PROTO_DIR}", f"--python_out={out}", *files])
    if status != 0:
        raise RuntimeError(f"protoc failed with status {status}")
    sys.path.insert(0, str(out))
    try:
        modules = [importlib.import_module(f"velmor.v1.{pathlib.Path(f).stem}_pb2") for f in files]
    finally:
        sys.path.remove(str(out))

    class Namespace:
        pass

    ns = Namespace()
    for module in modules:
        for name in dir(module):
            if not name.startswith("_"):
                setattr(ns, name, getattr(module, name))
    ns.modules = modules
    return ns


def enum_number(enum_name: str, value: str) -> int | None:
    """Value string -> schema number by the oracle's own enum descriptor (0 when unnamed)."""
    descriptor = getattr(oracle(), enum_name).DESCRIPTOR
    prefix = "".join("_" + c if c.isupper() else c for c in enum_name).lstrip("_").upper()
    found = descriptor.values_by_name.get(prefix + "_" + value.upper())
    return found.number if found else None


# ---------------------------------------------------------------- the graph
#
# Graphs are built from the package's own model (velmor_sdk.model); the
# make_* helpers give the tests' defaults where the model asks for a value.
# The vocabulary members the model leaves as plain values get small enums
# here, so the conversion of enumeration members is exercised too.


class Operation(enum.Enum):
    CHAT = "chat"
    EXECUTE_TOOL = "execute_tool"
    INVOKE_AGENT = "invoke_agent"


class AgentType(enum.Enum):
    ROUTER = "router"


class ToolType(enum.Enum):
    FUNCTION = "function"


def make_span(context: SpanContext, **fields: Any) -> Span:
    """A span with the smallest defaults: an internal, unset, zero-time "span"."""
    fields.setdefault("name", "span")
    fields.setdefault("start_time_ns", 0)
    fields.setdefault("end_time_ns", 0)
    fields.setdefault("kind", SpanKind.INTERNAL)
    fields.setdefault("status", StatusCode.UNSET)
    return Span(context=context, **fields)


def make_snapshot(trace_id: Id, span_id: Id, **fields: Any) -> StateSnapshot:
    fields.setdefault("timestamp_ns", 0)
    return StateSnapshot(trace_id=trace_id, span_id=span_id, **fields)


def make_sdk(**fields: Any) -> SdkInfo:
    """The SDK description of a typical Linux host."""
    defaults: dict[str, Any] = {
        "python_version": "3.11.7",
        "os": "linux",
        "arch": "x86_64",
        "adapters": ["openai", "anthropic"],
        "interceptors": ["httpx"],
        "shell": "bash",
    }
    return SdkInfo(**{**defaults, **fields})


def make_resource(
    service_name: str = "checkout", release: str = "2026.12.1", environment: str = "prod"
) -> ResourceInfo:
    return ResourceInfo(service_name, release, environment)


_DEFAULT = object()


def make_header(*, resource: Any = _DEFAULT, **fields: Any) -> EnvelopeHeader:
    fields.setdefault("sdk", make_sdk())
    fields.setdefault("event_id", "evt-1")
    fields.setdefault("api_key", "vk_test")
    fields.setdefault("sent_at_ns", 1_700_000_000_000_000_000)
    return EnvelopeHeader(resource=make_resource() if resource is _DEFAULT else resource, **fields)


def make_envelope(*, header: Any = None, **fields: Any) -> Envelope:
    return Envelope(header=make_header() if header is None else header, **fields)


def ident(rng: random.Random, size: int) -> Id:
    return Id(rng.randbytes(size))


def sample_span(i: int, rng: random.Random) -> Span:
    """One span of a realistic mix: model calls, tool calls, agent steps, transport exchanges."""
    trace = ident(rng, 16)
    start = 1_700_000_000_000_000_000 + i * 1_000_000
    span = make_span(
        context=SpanContext(trace, ident(rng, 8)),
        name=f"chat gpt-4o #{i}",
        kind=SpanKind.CLIENT,
        start_time_ns=start,
        end_time_ns=start + 850_000_000,
        status=StatusCode.OK if i % 7 else StatusCode.ERROR,
        status_message="" if i % 7 else "rate limited",
        input_data=b'{"model":"gpt-4o","messages":[{"role":"user","content":"hello %d"}]}' % i,
        output_data=b'{"id":"chatcmpl-%d","choices":[{"message":{"content":"hi"}}]}' % i,
        parent_span_id=ident(rng, 8) if i % 3 else None,
        error_type=None if i % 7 else "RateLimitError",
        server_address="api.openai.com",
        server_port=443,
        workflow_name="support-bot",
        capture_sources=[CaptureSource.ADAPTER, CaptureSource.SSL],
        extra=[("user.id", f"u-{i}"), ("retry", i % 3), ("score", 0.5 + i), ("cached", bool(i % 2))],
        gen_ai=GenAi(
            operation=Operation.CHAT,
            provider="openai",
            request_model="gpt-4o",
            response_model="gpt-4o-2024-08-06",
            response_id=f"chatcmpl-{i}",
            input_tokens=120 + i,
            output_tokens=48,
            max_tokens=1024,
            temperature=0.7,
            top_p=0.95,
            stream=bool(i % 2),
            stop_sequences=["\n\n"],
            finish_reasons=["stop"],
        ),
        agent=Agent(name="planner", id=f"agent-{i % 5}", agent_type=AgentType.ROUTER) if i % 4 == 0 else None,
        tool=Tool(name="search", call_id=f"call_{i}", type=ToolType.FUNCTION, execution_type=ToolExecutionType.NETWORK)
        if i % 5 == 0
        else None,
        transport=Transport(
            timing=Timing(12.5, 30.25, 210.0, 640.0, 230.5),
            connection_id=f"conn-{i % 16}",
            protocol=Protocol.SSE if i % 2 else Protocol.HTTP,
            request_size=812,
            response_size=2048 + i,
            is_streaming=bool(i % 2),
            connection_reused=i % 16 != 0,
            http=HttpInfo("POST", "https://api.openai.com/v1/chat/completions", 200),
            sse=SseInfo("message") if i % 2 else None,
            request_blob_ref=f"blob://req/{i}",
        ),
        capture_integrity=CaptureIntegrity(limitations=["reassembled_from_stream"] if i % 2 else []),
        correlation=Correlation(confidence=0.9, request_id=f"req-{i}", strategy="contextvar"),
        events=[SpanEvent("gen_ai.content.chunk", start + 230_000_000, [("index", 0), ("bytes", 17)])],
        links=[SpanLink(trace, ident(rng, 8), LinkReason.TRIGGERED_BY)] if i % 3 == 0 else [],
    )
    return span


def sample_snapshot(i: int, rng: random.Random) -> StateSnapshot:
    return make_snapshot(
        trace_id=ident(rng, 16),
        span_id=ident(rng, 8),
        timestamp_ns=1_700_000_000_000_000_000 + i,
        snapshot_type="turn_start",
        turn_index=i,
        conversation_state=b'{"turns":%d}' % i,
        attributes=[("agent", "planner")],
        input_refs=[InputRef("prompt", "sha256:abc", None)],
        tool_definitions=ToolSet(
            "sha256:set", [ToolDefinition("search", b'{"type":"object"}', "web search", "1", "h1", "function")]
        ),
    )


def sample_envelope(spans: int = 3, snapshots: int = 1, seed: int = 7) -> Envelope:
    rng = random.Random(seed)
    return make_envelope(
        spans=[sample_span(i, rng) for i in range(spans)],
        state_snapshots=[sample_snapshot(i, rng) for i in range(snapshots)],
    )


# ---------------------------------------------------------------- reference conversion


def _member(obj: Any) -> str:
    value = obj.value
    if not isinstance(value, str):
        raise TypeError("member value must be str")
    return value


def _member_or_text(obj: Any) -> str:
    return obj.value if hasattr(obj, "value") else obj


def _number(enum_name: str, value: str) -> int:
    return enum_number(enum_name, value) or 0


def _any(pb: Any, value: Any) -> Any:
    if type(value) is bool:
        return pb.AnyValue(bool_value=value)
    if isinstance(value, int) and -(2**63) <= value < 2**63:
        return pb.AnyValue(int_value=value)
    if isinstance(value, (int, float)):
        return pb.AnyValue(double_value=float(value))
    if isinstance(value, str):
        return pb.AnyValue(string_value=value)
    raise TypeError(type(value).__name__)


def _pairs(pb: Any, target: Any, pairs: Any) -> None:
    for item in pairs:
        target.add(key=item[0], value=_any(pb, item[1]))


def _kv(pb: Any, target: Any, key: str, value: Any) -> None:
    if isinstance(value, list):
        target.add(
            key=key, value=pb.AnyValue(array_value=pb.ArrayValue(values=[pb.AnyValue(string_value=s) for s in value]))
        )
    else:
        target.add(key=key, value=_any(pb, value))


_GEN_AI = [
    ("operation", "gen_ai.operation.name", _member_or_text),
    ("provider", "gen_ai.provider.name", _member_or_text),
    ("request_model", "gen_ai.request.model", None),
    ("response_model", "gen_ai.response.model", None),
    ("response_id", "gen_ai.response.id", None),
    ("prompt_name", "gen_ai.prompt.name", None),
    ("input_tokens", "gen_ai.usage.input_tokens", None),
    ("output_tokens", "gen_ai.usage.output_tokens", None),
    ("cache_read_input_tokens", "gen_ai.usage.cache_read.input_tokens", None),
    ("cache_creation_input_tokens", "gen_ai.usage.cache_creation.input_tokens", None),
    ("reasoning_output_tokens", "gen_ai.usage.reasoning.output_tokens", None),
    ("max_tokens", "gen_ai.request.max_tokens", None),
    ("seed", "gen_ai.request.seed", None),
    ("choice_count", "gen_ai.request.choice.count", None),
    ("temperature", "gen_ai.request.temperature", float),
    ("top_p", "gen_ai.request.top_p", float),
    ("top_k", "gen_ai.request.top_k", float),
    ("frequency_penalty", "gen_ai.request.frequency_penalty", float),
    ("presence_penalty", "gen_ai.request.presence_penalty", float),
    ("time_to_first_chunk_s", "gen_ai.response.time_to_first_chunk", float),
    ("stream", "gen_ai.request.stream", None),
    ("stop_sequences", "gen_ai.request.stop_sequences", None),
    ("finish_reasons", "gen_ai.response.finish_reasons", None),
    ("encoding_formats", "gen_ai.request.encoding_formats", None),
    ("output_type", "gen_ai.output.type", _member_or_text),
]
_AGENT = [
    ("name", "gen_ai.agent.name", None),
    ("id", "gen_ai.agent.id", None),
    ("description", "gen_ai.agent.description", None),
    ("version", "velmor.agent.version", None),
    ("parent_agent", "velmor.agent.parent", None),
    ("agent_type", "velmor.agent.type", _member),
]
_TOOL = [
    ("name", "gen_ai.tool.name", None),
    ("call_id", "gen_ai.tool.call.id", None),
    ("description", "gen_ai.tool.description", None),
    ("type", "gen_ai.tool.type", _member_or_text),
    ("execution_type", "velmor.tool.execution_type", _member),
]


def _flatten(pb: Any, extra: Any, obj: Any, table: list) -> None:
    for attr, key, convert in table:
        value = getattr(obj, attr)
        if value is None:
            continue
        _kv(pb, extra, key, convert(value) if convert else value)


def _bytes(value: Any) -> bytes:
    return bytes(value)


def span_to_pb(pb: Any, s: Span, out: Any) -> None:
    out.trace_id = _bytes(s.context.trace_id.value)
    out.span_id = _bytes(s.context.span_id.value)
    out.name = s.name
    out.kind = _number("SpanKind", _member(s.kind))
    out.start_time_unix_nano = s.start_time_ns
    out.end_time_unix_nano = s.end_time_ns
    out.status.code = _number("StatusCode", _member(s.status))
    out.status.message = s.status_message
    out.input_data = _bytes(s.input_data)
    out.output_data = _bytes(s.output_data)
    out.parent_span_id = _bytes(s.parent_span_id.value) if s.parent_span_id is not None else b""
    out.error_type = s.error_type or ""
    out.server_address = s.server_address or ""
    out.server_port = s.server_port or 0
    out.workflow_name = s.workflow_name or ""
    out.capture_sources.extend(_number("CaptureSource", _member(m)) for m in s.capture_sources)
    _pairs(pb, out.extra, s.extra)
    for obj, table in ((s.gen_ai, _GEN_AI), (s.agent, _AGENT), (s.tool, _TOOL)):
        if obj is not None:
            _flatten(pb, out.extra, obj, table)
    t = s.transport
    if t is not None:
        o = out.transport
        o.timing.SetInParent()
        for name in ("tcp_connect_ms", "tls_handshake_ms", "ttfb_ms", "transfer_ms", "ttft_ms"):
            setattr(o.timing, name, getattr(t.timing, name))
        o.connection_id = t.connection_id
        o.protocol = _number("Protocol", _member(t.protocol))
        o.direction = _number("Direction", _member(t.direction))
        o.request_size, o.response_size = t.request_size, t.response_size
        o.request_modality = _number("Modality", _member(t.request_modality))
        o.response_modality = _number("Modality", _member(t.response_modality))
        o.is_streaming, o.chunk_index = t.is_streaming, t.chunk_index
        o.is_final_chunk, o.connection_reused = t.is_final_chunk, t.connection_reused
        if t.http is not None:
            o.http.SetInParent()
            o.http.method, o.http.url, o.http.status_code = t.http.method, t.http.url, t.http.status_code
        if t.grpc is not None:
            g = t.grpc
            o.grpc.SetInParent()
            o.grpc.service, o.grpc.method = g.service, g.method
            o.grpc.stream_id, o.grpc.status_code, o.grpc.encoding = (
                g.stream_id or 0,
                g.status_code or 0,
                g.encoding or "",
            )
        if t.websocket is not None:
            o.websocket.SetInParent()
            o.websocket.opcode, o.websocket.direction = t.websocket.opcode, t.websocket.direction
        if t.mcp is not None:
            o.mcp.SetInParent()
            o.mcp.rpc_method, o.mcp.rpc_id = t.mcp.rpc_method, t.mcp.rpc_id or ""
        if t.sse is not None:
            o.sse.SetInParent()
            o.sse.event_type = t.sse.event_type or ""
        if t.a2a is not None:
            o.a2a.SetInParent()
            o.a2a.task_id, o.a2a.transport = t.a2a.task_id, t.a2a.transport
        o.request_blob_ref = t.request_blob_ref or ""
        o.response_blob_ref = t.response_blob_ref or ""
    c = s.capture_integrity
    if c is not None:
        o = out.capture_integrity
        o.SetInParent()
        unmapped: list[str] = []
        for item in c.limitations:
            text = _member_or_text(item)
            number = enum_number("Limitation", text)
            if number is None:
                number = 9001
                unmapped.append(text)
            o.limitation_codes.append(number)
        o.request_headers_captured = c.request_headers_captured
        o.request_body_captured = c.request_body_captured
        o.response_headers_captured = c.response_headers_captured
        o.response_body_captured = c.response_body_captured
        o.redacted, o.truncated, o.dropped_chunk_count = c.redacted, c.truncated, c.dropped_chunk_count
        for text in unmapped:
            out.extra.add(key="velmor.limitation.unmapped", value=pb.AnyValue(string_value=text))
    r = s.correlation
    if r is not None:
        o = out.correlation
        o.SetInParent()
        o.confidence = r.confidence
        o.operation_id, o.request_id, o.attempt_id = r.operation_id or "", r.request_id or "", r.attempt_id or ""
        if r.strategy is not None:
            o.parent_source = _number("ParentSource", _member_or_text(r.strategy))
        if r.active_span_id_at_capture is not None:
            o.active_span_id_at_capture = _bytes(r.active_span_id_at_capture.value)
    for e in s.events:
        event = out.events.add(name=e.name, time_unix_nano=e.timestamp_ns)
        _pairs(pb, event.attributes, e.attributes)
    for link in s.links:
        out.links.add(
            trace_id=_bytes(link.trace_id.value),
            span_id=_bytes(link.span_id.value),
            reason=_number("LinkReason", _member_or_text(link.reason)),
        )


def snapshot_to_pb(pb: Any, s: StateSnapshot, out: Any) -> None:
    out.trace_id, out.span_id = _bytes(s.trace_id.value), _bytes(s.span_id.value)
    out.timestamp_ns = s.timestamp_ns
    out.snapshot_type = _number("SnapshotType", s.snapshot_type)
    out.turn_index = s.turn_index
    out.conversation_state = _bytes(s.conversation_state)
    _pairs(pb, out.attributes, s.attributes)
    for ref in s.input_refs:
        out.input_refs.add(key=ref.key, content_hash=ref.content_hash, blob_ref=ref.blob_ref or "")
    if s.tool_definitions is not None:
        tools = out.tool_definitions
        tools.SetInParent()
        tools.set_hash = s.tool_definitions.set_hash
        for t in s.tool_definitions.tools:
            tools.tools.add(
                name=t.name,
                parameters_schema=_bytes(t.parameters_schema),
                description=t.description or "",
                version=t.version or "",
                hash=t.hash or "",
                type="" if t.type is None else _member_or_text(t.type),
            )


def graph_to_pb(env: Envelope, include_snapshots: bool = True) -> Any:
    pb = oracle()
    out = pb.Envelope()
    for s in env.spans:
        item = out.items.add()
        item.header.type = "span"
        span_to_pb(pb, s, item.span)
    if include_snapshots:
        for snapshot in env.state_snapshots:
            item = out.items.add()
            item.header.type = "state_snapshot"
            snapshot_to_pb(pb, snapshot, item.state_snapshot)
    h = env.header
    header = out.header
    header.SetInParent()
    header.event_id, header.api_key, header.sent_at_unix_nano = h.event_id, h.api_key, operator.index(h.sent_at_ns)
    sdk = header.sdk
    sdk.SetInParent()
    for name in ("name", "version", "python_version", "os", "arch", "otel_semconv_version", "shell"):
        setattr(sdk, name, getattr(h.sdk, name))
    sdk.adapters.extend(h.sdk.adapters)
    sdk.interceptors.extend(h.sdk.interceptors)
    if h.resource is not None:
        header.resource.service_name = h.resource.service_name
        header.resource.release = h.resource.release
        header.resource.environment = h.resource.environment
        header.resource.SetInParent()
    return out


# ---------------------------------------------------------------- reference selection of decode_envelope_py


def _limitation_names() -> dict[int, str]:
    return {v.number: v.name[len("LIMITATION_") :].lower() for v in oracle().Limitation.DESCRIPTOR.values}


def limitation(n: int) -> str:
    return "" if n == 0 else _limitation_names().get(n, f"limitation_unrecognized_{n}")


def named(enum: str, prefix: str, n: int) -> str:
    if n == 0:
        return ""
    values = getattr(oracle(), enum).DESCRIPTOR.values_by_number
    return values[n].name[len(prefix) + 1 :].lower() if n in values else f"{prefix.lower()}_unrecognized_{n}"


def f32(x: float) -> float:
    return struct.unpack("<f", struct.pack("<f", x))[0]


def any_ref(value):
    kind = value.WhichOneof("value")
    if kind is None or kind == "kvlist_value":
        return None
    if kind == "array_value":
        return [any_ref(v) for v in value.array_value.values]
    return getattr(value, kind)


def kv_ref(kvs):
    return [{"key": kv.key, "value": any_ref(kv.value) if kv.HasField("value") else None} for kv in kvs]


def span_ref(s):
    d = {
        "trace_id": s.trace_id,
        "span_id": s.span_id,
        "parent_span_id": s.parent_span_id,
        "name": s.name,
        "kind": s.kind,
        "start_time_unix_nano": s.start_time_unix_nano,
        "end_time_unix_nano": s.end_time_unix_nano,
        "status": {"code": s.status.code, "message": s.status.message} if s.HasField("status") else {},
        "error_type": s.error_type,
        "server_address": s.server_address,
        "server_port": s.server_port,
        "workflow_name": s.workflow_name,
        "input_data": s.input_data,
        "output_data": s.output_data,
        "capture_sources": list(s.capture_sources),
        "extra": kv_ref(s.extra),
    }
    if s.HasField("transport"):
        t = s.transport
        td = {
            "protocol": t.protocol,
            "direction": t.direction,
            "request_size": t.request_size,
            "response_size": t.response_size,
            "is_streaming": t.is_streaming,
            "connection_reused": t.connection_reused,
        }
        if t.HasField("timing"):
            td["timing"] = {
                n: getattr(t.timing, n)
                for n in ("tcp_connect_ms", "tls_handshake_ms", "ttfb_ms", "transfer_ms", "ttft_ms")
            }
        if t.HasField("http"):
            td["http"] = {"method": t.http.method, "url": t.http.url, "status_code": t.http.status_code}
        if t.HasField("a2a"):
            td["a2a"] = {"task_id": t.a2a.task_id, "transport": t.a2a.transport}
        td["request_blob_ref"], td["response_blob_ref"] = t.request_blob_ref, t.response_blob_ref
        d["transport"] = td
    if s.HasField("capture_integrity"):
        c = s.capture_integrity
        d["capture_integrity"] = {
            "request_body_captured": c.request_body_captured,
            "response_body_captured": c.response_body_captured,
            "truncated": c.truncated,
            "redacted": c.redacted,
            "limitations": [limitation(n) for n in c.limitation_codes],
        }
    if s.HasField("correlation"):
        d["correlation"] = {
            "strategy": named("ParentSource", "PARENT_SOURCE", s.correlation.parent_source),
            "confidence": s.correlation.confidence,
        }
    d["events"] = [
        {"name": e.name, "timestamp_ns": e.time_unix_nano, "attributes": kv_ref(e.attributes)} for e in s.events
    ]
    d["links"] = [
        {
            "trace_id": l.trace_id,
            "span_id": l.span_id,
            "reason": named("LinkReason", "LINK_REASON", l.reason),
            "attributes": kv_ref(l.attributes),
        }
        for l in s.links
    ]
    return d


def snapshot_ref(s):
    d = {
        "trace_id": s.trace_id,
        "turn_index": s.turn_index,
        "conversation_state": s.conversation_state,
        "input_refs": [{"key": r.key, "content_hash": r.content_hash} for r in s.input_refs],
    }
    if s.HasField("tool_definitions"):
        d["tool_definitions"] = {
            "set_hash": s.tool_definitions.set_hash,
            "tool_names": [t.name for t in s.tool_definitions.tools],
        }
    return d


def envelope_ref(env):
    header = {}
    if env.HasField("header"):
        h = env.header
        header = {
            "event_id": h.event_id,
            "api_key": h.api_key,
            "sent_at_unix_nano": h.sent_at_unix_nano,
            "sdk": {"name": h.sdk.name, "version": h.sdk.version} if h.HasField("sdk") else {},
        }
        if h.HasField("resource"):
            r = h.resource
            header["resource"] = {"service_name": r.service_name, "release": r.release, "environment": r.environment}
    items = []
    for item in env.items:
        kind = item.WhichOneof("payload")
        items.append(
            {"span": span_ref(item.span)}
            if kind == "span"
            else {"state_snapshot": snapshot_ref(item.state_snapshot)}
            if kind == "state_snapshot"
            else {}
        )
    return {"header": header, "items": items}
