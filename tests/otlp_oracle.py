"""A reference OTLP export written in Python over opentelemetry-proto.

It maps a velmor.v1 Envelope message (as built by `envelope_graph.graph_to_pb`)
to an opentelemetry-proto ExportTraceServiceRequest, caps and strips it, and
splits it into bodies, following the export rules independently of the native
code. protobuf's serializer then gives the bytes our encoder must reproduce.
"""

from __future__ import annotations

import base64
import math
import struct
import zlib
from typing import Any

from opentelemetry.proto.collector.trace.v1 import trace_service_pb2 as ts
from opentelemetry.proto.common.v1 import common_pb2 as cm
from opentelemetry.proto.trace.v1 import trace_pb2 as tr

import envelope_graph

TRUNCATED = "otlp_attribute_truncated"
PAYLOAD_KEYS = ("velmor.input_data", "velmor.output_data", "gen_ai.tool.call.arguments", "gen_ai.tool.call.result")
GZIP_HEADER = bytes([0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF])

_KIND = {1: 1, 2: 3, 3: 2, 4: 4, 5: 5}
_NAMED_BY_MODEL = {"CHAT", "TEXT_COMPLETION", "EMBEDDINGS", "GENERATE_CONTENT"}


def value_name(enum_name: str, number: int) -> str:
    """The vocabulary string of a schema number, from the oracle's enum descriptor."""
    if number == 0:
        return ""
    descriptor = getattr(envelope_graph.oracle(), enum_name).DESCRIPTOR
    prefix = "".join("_" + c if c.isupper() else c for c in enum_name).lstrip("_").upper()
    value = descriptor.values_by_number.get(number)
    if value is None:
        return f"{prefix.lower()}_unrecognized_{number}"
    return value.name[len(prefix) + 1 :].lower()


def shortest_double(value: float) -> float:
    """The single-precision value as the double of its shortest round-trip decimal text."""
    bits = struct.pack("<f", value)
    single = struct.unpack("<f", bits)[0]
    if not math.isfinite(single):
        return single
    for digits in range(1, 10):
        text = f"{single:.{digits}g}"
        if struct.pack("<f", float(text)) == bits:
            return float(text)
    return single


# ---------------------------------------------------------------- mapping


def _any(v: Any) -> cm.AnyValue:
    out = cm.AnyValue()
    which = v.WhichOneof("value")
    if which in ("string_value", "bool_value", "int_value", "double_value", "bytes_value"):
        setattr(out, which, getattr(v, which))
    elif which == "array_value":
        out.array_value.SetInParent()
        out.array_value.values.extend(_any(e) for e in v.array_value.values)
    elif which == "kvlist_value":
        out.kvlist_value.SetInParent()
        out.kvlist_value.values.extend(_kv(e) for e in v.kvlist_value.values)
    return out


def _kv(entry: Any) -> cm.KeyValue:
    out = cm.KeyValue(key=entry.key)
    if entry.HasField("value"):
        out.value.CopyFrom(_any(entry.value))
    return out


def _first(extra: Any, key: str) -> Any:
    for entry in extra:
        if entry.key == key:
            return entry
    return None


def _string(entry: Any) -> str | None:
    if entry is None or not entry.HasField("value") or entry.value.WhichOneof("value") != "string_value":
        return None
    return entry.value.string_value


def _s(key: str, value: str) -> cm.KeyValue:
    return cm.KeyValue(key=key, value=cm.AnyValue(string_value=value))


def _i(key: str, value: int) -> cm.KeyValue:
    return cm.KeyValue(key=key, value=cm.AnyValue(int_value=value))


def _b(key: str, value: bool) -> cm.KeyValue:
    return cm.KeyValue(key=key, value=cm.AnyValue(bool_value=value))


def _strs(values: list[str]) -> cm.KeyValue:
    kv = cm.KeyValue(key="velmor.limitations")
    kv.value.array_value.SetInParent()
    kv.value.array_value.values.extend(cm.AnyValue(string_value=v) for v in values)
    return kv


def map_span(s: Any) -> tr.Span:
    out = tr.Span(
        trace_id=s.trace_id,
        span_id=s.span_id,
        parent_span_id=s.parent_span_id,
        kind=_KIND.get(s.kind, 0),
        start_time_unix_nano=s.start_time_unix_nano,
        end_time_unix_nano=s.end_time_unix_nano,
    )
    op = _string(_first(s.extra, "gen_ai.operation.name"))
    out.name = s.name
    if op and op.upper() in _NAMED_BY_MODEL:
        model = _string(_first(s.extra, "gen_ai.request.model")) or _string(_first(s.extra, "gen_ai.response.model"))
        if model:
            out.name = f"{op} {model}"
    tool = op == "execute_tool"
    attrs = out.attributes
    attrs.extend(_kv(e) for e in s.extra)
    if s.server_address:
        attrs.append(_s("server.address", s.server_address))
    if s.server_port:
        attrs.append(_i("server.port", s.server_port))
    if s.HasField("transport"):
        t = s.transport
        name = value_name("Protocol", t.protocol)
        if name == "sse":
            attrs.extend([_s("network.protocol.name", "http"), _s("velmor.transport.protocol", "sse")])
        else:
            attrs.append(_s("network.protocol.name", name))
        if t.HasField("http"):
            attrs.append(_s("http.request.method", t.http.method))
            attrs.append(_i("http.response.status_code", t.http.status_code))
            url = t.http.url
            for stop in "?#":
                url = url.split(stop, 1)[0]
            if url:
                attrs.append(_s("url.full", url))
    if s.input_data:
        key = "gen_ai.tool.call.arguments" if tool else "velmor.input_data"
        attrs.append(cm.KeyValue(key=key, value=cm.AnyValue(bytes_value=s.input_data)))
    if s.output_data:
        key = "gen_ai.tool.call.result" if tool else "velmor.output_data"
        attrs.append(cm.KeyValue(key=key, value=cm.AnyValue(bytes_value=s.output_data)))
    if s.HasField("correlation"):
        c = s.correlation
        source = value_name("ParentSource", c.parent_source)
        if source:
            attrs.append(_s("velmor.parent_source", source))
        attrs.append(
            cm.KeyValue(key="velmor.parent_confidence", value=cm.AnyValue(double_value=shortest_double(c.confidence)))
        )
        for key, value in (
            ("request_id", c.request_id),
            ("operation_id", c.operation_id),
            ("attempt_id", c.attempt_id),
        ):
            if value:
                attrs.append(_s(f"velmor.correlation.{key}", value))
    if s.HasField("capture_integrity"):
        c = s.capture_integrity
        if c.limitation_codes:
            attrs.append(_strs([value_name("Limitation", n) for n in c.limitation_codes]))
        attrs.append(_b("velmor.capture.request_headers", c.request_headers_captured))
        attrs.append(_b("velmor.capture.request_body", c.request_body_captured))
        attrs.append(_b("velmor.capture.response_headers", c.response_headers_captured))
        attrs.append(_b("velmor.capture.response_body", c.response_body_captured))
        if c.truncated:
            attrs.append(_b("velmor.capture.truncated", True))
        if c.redacted:
            attrs.append(_b("velmor.capture.redacted", True))
        if c.dropped_chunk_count > 0:
            attrs.append(_i("velmor.capture.dropped_chunks", c.dropped_chunk_count))
    if s.error_type:
        attrs.append(_s("error.type", s.error_type))
    for e in s.events:
        out.events.add(time_unix_nano=e.time_unix_nano, name=e.name).attributes.extend(_kv(a) for a in e.attributes)
    for link in s.links:
        l = out.links.add(trace_id=link.trace_id, span_id=link.span_id)
        l.attributes.extend(_kv(a) for a in link.attributes)
        reason = value_name("LinkReason", link.reason)
        if reason:
            l.attributes.append(_s("velmor.link.reason", reason))
    out.status.SetInParent()
    if s.HasField("status"):
        out.status.code = s.status.code if s.status.code in (1, 2) else 0  # type: ignore[assignment]
        out.status.message = s.status.message
    return out


def map_envelope(env: Any) -> ts.ExportTraceServiceRequest:
    request = ts.ExportTraceServiceRequest()
    spans = [map_span(item.span) for item in env.items if item.WhichOneof("payload") == "span"]
    if not spans:
        return request
    header = env.header if env.HasField("header") else None
    res = header.resource if header is not None and header.HasField("resource") else None
    version = header.sdk.version if header is not None and header.HasField("sdk") else ""
    attrs = [
        _s("service.name", res.service_name if res is not None and res.service_name else "unknown_service:python"),
        _s("telemetry.sdk.name", "velmor"),
        _s("telemetry.sdk.version", version),
        _s("telemetry.sdk.language", "python"),
    ]
    if res is not None:
        if res.release:
            attrs.append(_s("service.version", res.release))
        if res.environment:
            attrs.append(_s("deployment.environment.name", res.environment))
    rs_ = request.resource_spans.add()
    rs_.resource.attributes.extend(attrs)
    ss = rs_.scope_spans.add()
    ss.scope.name = "velmor.python"
    ss.scope.version = version
    ss.spans.extend(spans)
    return request


# ---------------------------------------------------------------- caps and stripping


def is_text(data: bytes) -> bool:
    if any(b < 0x20 and b not in (9, 10, 13) for b in data):
        return False
    try:
        data.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return True


def _char_cut(data: bytes, limit: int) -> bytes:
    cut = limit
    while cut > 0 and (data[cut] & 0xC0) == 0x80:
        cut -= 1
    return data[:cut]


def cap_any(v: cm.AnyValue, limit: int) -> bool:
    which = v.WhichOneof("value")
    if which == "string_value":
        raw = v.string_value.encode()
        if len(raw) <= limit:
            return False
        v.string_value = _char_cut(raw, limit).decode()
        return True
    if which == "bytes_value":
        data, keep = v.bytes_value, limit // 4 * 3
        if len(data) <= keep:
            return False
        if is_text(data):
            if len(data) <= limit:
                return False
            v.bytes_value = _char_cut(data, limit)
            return True
        if 4 * math.ceil(len(data) / 3) <= limit:
            return False
        v.bytes_value = data[:keep]
        return True
    if which == "array_value":
        return any([cap_any(e, limit) for e in v.array_value.values])
    if which == "kvlist_value":
        return any([cap_any(e.value, limit) for e in v.kvlist_value.values if e.HasField("value")])
    return False


def mark_truncated(attrs: Any) -> None:
    for entry in attrs:
        if entry.key != "velmor.limitations":
            continue
        if entry.HasField("value") and entry.value.WhichOneof("value") == "array_value":
            values = entry.value.array_value.values
            if not any(e.WhichOneof("value") == "string_value" and e.string_value == TRUNCATED for e in values):
                values.add(string_value=TRUNCATED)
            return
        entry.value.Clear()
        entry.value.array_value.values.add(string_value=TRUNCATED)
        return
    attrs.append(_strs([TRUNCATED]))


def cap_request(request: ts.ExportTraceServiceRequest, limit: int) -> None:
    for rs_ in request.resource_spans:
        for ss in rs_.scope_spans:
            for span in ss.spans:
                lists = [span.attributes, *(e.attributes for e in span.events), *(l.attributes for l in span.links)]
                cut = False
                for attrs in lists:
                    for entry in attrs:
                        if entry.HasField("value"):
                            cut = cap_any(entry.value, limit) or cut
                if cut:
                    mark_truncated(span.attributes)


def strip_any(v: cm.AnyValue) -> str | None:
    which = v.WhichOneof("value")
    if which == "bytes_value":
        data = v.bytes_value
        if is_text(data):
            v.string_value = data.decode()
            return "text"
        v.string_value = base64.b64encode(data).decode()
        return "base64"
    if which == "array_value":
        for e in v.array_value.values:
            strip_any(e)
    elif which == "kvlist_value":
        strip_kvs(v.kvlist_value.values)
    return None


def strip_kvs(attrs: Any) -> None:
    remembered = []
    for entry in attrs:
        if entry.HasField("value"):
            outcome = strip_any(entry.value)
            if outcome is not None:
                remembered.append((entry.key + ".encoding", outcome == "base64"))
    if not remembered:
        return
    stale = {key for key, _ in remembered}
    kept = [cm.KeyValue.FromString(e.SerializeToString()) for e in attrs if e.key not in stale]
    del attrs[:]
    attrs.extend(kept)
    attrs.extend(_s(key, "base64") for key, b64 in remembered if b64)


def strip_request(request: ts.ExportTraceServiceRequest) -> None:
    for rs_ in request.resource_spans:
        if rs_.HasField("resource"):
            strip_kvs(rs_.resource.attributes)
        for ss in rs_.scope_spans:
            if ss.HasField("scope"):
                strip_kvs(ss.scope.attributes)
            for span in ss.spans:
                strip_kvs(span.attributes)
                for e in span.events:
                    strip_kvs(e.attributes)
                for l in span.links:
                    strip_kvs(l.attributes)


def export_request(graph: Any, max_attribute_bytes: int = 1048576) -> ts.ExportTraceServiceRequest:
    """map -> cap -> strip of an envelope object graph (pii_mode "off")."""
    request = map_envelope(envelope_graph.graph_to_pb(graph, include_snapshots=False))
    cap_request(request, max_attribute_bytes)
    strip_request(request)
    return request


# ---------------------------------------------------------------- splitting


def gzip6(data: bytes) -> bytes:
    deflated = zlib.compress(data, 6, wbits=-15)
    return GZIP_HEADER + deflated + struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF)


def drop_payloads(attrs: Any) -> bool:
    def payload(key: str) -> bool:
        if len(key) > 8 and key.endswith(".encoding"):
            key = key[: -len(".encoding")]
        return key in PAYLOAD_KEYS

    kept = [cm.KeyValue.FromString(e.SerializeToString()) for e in attrs if not payload(e.key)]
    removed = len(kept) < len(attrs)
    del attrs[:]
    attrs.extend(kept)
    return removed


def split(request: ts.ExportTraceServiceRequest, bound: int, compress: bool) -> tuple[list[bytes], int]:
    """The splitter's reference: bodies in order and the dropped count."""
    bodies: list[bytes] = []
    dropped = 0

    def build(rs_: Any, ss: Any, spans: list) -> ts.ExportTraceServiceRequest:
        out = ts.ExportTraceServiceRequest()
        r = out.resource_spans.add(schema_url=rs_.schema_url)
        if rs_.HasField("resource"):
            r.resource.CopyFrom(rs_.resource)
        s = r.scope_spans.add(schema_url=ss.schema_url)
        if ss.HasField("scope"):
            s.scope.CopyFrom(ss.scope)
        s.spans.extend(spans)
        return out

    def fit(req: ts.ExportTraceServiceRequest) -> tuple[bytes | None, int]:
        body = req.SerializeToString()
        if len(body) > bound:
            return None, len(body)
        if not compress:
            return body, len(body)
        packed = gzip6(body)
        return (packed, len(packed)) if len(packed) <= bound else (None, len(packed))

    def emit(rs_: Any, ss: Any, spans: list) -> None:
        nonlocal dropped
        if not spans:
            return
        body, size = fit(build(rs_, ss, spans))
        if body is not None:
            bodies.append(body)
            return
        m = len(spans)
        if m == 1:
            span = tr.Span.FromString(spans[0].SerializeToString())
            if drop_payloads(span.attributes):
                mark_truncated(span.attributes)
            body, _ = fit(build(rs_, ss, [span]))
            if body is not None:
                bodies.append(body)
            else:
                dropped += 1
            return
        parts = math.ceil(size / max(bound, 1))
        parts = 2 if parts < 2 else min(parts, m)
        chunk = math.ceil(m / parts)
        for start in range(0, m, chunk):
            emit(rs_, ss, spans[start : start + chunk])

    for rs_ in request.resource_spans:
        for ss in rs_.scope_spans:
            emit(rs_, ss, list(ss.spans))
    return bodies, dropped
