"""encode_otlp_requests on 1,000 realistic spans carrying 4 KiB request and
4 KiB response payloads, gzip-compressed, under the default limits.

Peer: the OpenTelemetry Python SDK's OTLP protobuf encoding
(opentelemetry-exporter-otlp-proto-common `encode_spans`) of equivalent
ReadableSpans (same resource, scope, names, ids, times, kinds, status,
attributes, events and links, built once outside the timing), serialized and
gzip-compressed. Three rows: gzip at the level the SDK's OTLP/HTTP exporter
uses (GzipFile's default, 9); gzip at our level, 6, where both sides spend
most of their time in deflate; and no compression at all, which isolates the
encoding. Ours starts from the envelope object graph, so it also pays for
reading the Python objects, mapping, capping, stripping and splitting.
A last row compares decode_otlp_traces with protobuf parsing plus the same
dictionaries built in Python."""

from __future__ import annotations

import gzip
import json
import pathlib
import random
import sys
import sysconfig
import time
from collections.abc import Callable

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

from envelope_graph import sample_envelope  # noqa: E402
from opentelemetry.exporter.otlp.proto.common.trace_encoder import encode_spans  # noqa: E402
from opentelemetry.proto.collector.trace.v1 import trace_service_pb2 as ts  # noqa: E402
from opentelemetry.sdk.resources import Resource  # noqa: E402
from opentelemetry.sdk.trace import Event, ReadableSpan  # noqa: E402
from opentelemetry.sdk.util.instrumentation import InstrumentationScope  # noqa: E402
from opentelemetry.trace import Link, SpanContext, SpanKind, TraceFlags  # noqa: E402
from opentelemetry.trace.status import Status, StatusCode  # noqa: E402

from velmor_sdk._velmor_native import codec  # noqa: E402

# Prose and code, as prompts and answers of coding agents carry them.
CORPUS = "\n".join(
    (pathlib.Path(sysconfig.get_paths()["stdlib"]) / name).read_text(encoding="utf-8")
    for name in ("argparse.py", "textwrap.py", "http/client.py", "email/message.py", "difflib.py")
)


def best(fn: Callable[[], object], repeat: int) -> float:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def payload(rng: random.Random, role: str, size: int = 4096) -> bytes:
    """A chat body of exactly `size` bytes: JSON around a slice of the corpus."""
    start = rng.randrange(len(CORPUS) - size)
    head = '{"model":"gpt-4o","messages":[{"role":"%s","content":' % role
    body = (head + json.dumps(CORPUS[start : start + size])).encode()[: size - 3] + b'"}]'
    return body


def envelope(spans: int):
    graph = sample_envelope(spans=spans, snapshots=0, seed=1)
    rng = random.Random(2)
    for span in graph.spans:
        span.input_data = payload(rng, "user")
        span.output_data = payload(rng, "assistant")
    return graph


def readable_spans(graph) -> list[ReadableSpan]:
    """The same spans as the SDK holds them, from the request we export."""
    request = ts.ExportTraceServiceRequest.FromString(codec.encode_otlp_traces(graph))
    (rs,) = request.resource_spans
    (ss,) = rs.scope_spans

    def value(v):
        which = v.WhichOneof("value")
        return [value(e) for e in v.array_value.values] if which == "array_value" else getattr(v, which)

    def attributes(kvs):
        return {kv.key: value(kv.value) for kv in kvs}

    resource = Resource(attributes(rs.resource.attributes))
    scope = InstrumentationScope(ss.scope.name, ss.scope.version)
    kinds = {1: SpanKind.INTERNAL, 2: SpanKind.SERVER, 3: SpanKind.CLIENT, 4: SpanKind.PRODUCER, 5: SpanKind.CONSUMER}
    out = []
    for s in ss.spans:
        context = SpanContext(int.from_bytes(s.trace_id, "big"), int.from_bytes(s.span_id, "big"), False, TraceFlags(1))
        parent = (
            SpanContext(int.from_bytes(s.trace_id, "big"), int.from_bytes(s.parent_span_id, "big"), False)
            if s.parent_span_id
            else None
        )
        out.append(
            ReadableSpan(
                name=s.name,
                context=context,
                parent=parent,
                resource=resource,
                attributes=attributes(s.attributes),
                events=[Event(e.name, attributes(e.attributes), e.time_unix_nano) for e in s.events],
                links=[
                    Link(SpanContext(int.from_bytes(l.trace_id, "big"), int.from_bytes(l.span_id, "big"), False), attributes(l.attributes))
                    for l in s.links
                ],
                kind=kinds.get(s.kind, SpanKind.INTERNAL),
                status=Status(StatusCode(s.status.code), s.status.message or None),
                start_time=s.start_time_unix_nano,
                end_time=s.end_time_unix_nano,
                instrumentation_scope=scope,
            )
        )
    return out


def decoded_in_python(body: bytes) -> dict:
    request = ts.ExportTraceServiceRequest.FromString(body)

    def val(v):
        which = v.WhichOneof("value")
        if which == "array_value":
            return [val(e) for e in v.array_value.values]
        return None if which in (None, "kvlist_value") else getattr(v, which)

    def attrs(kvs):
        return {kv.key: val(kv.value) if kv.HasField("value") else None for kv in kvs}

    return {
        "resource_spans": [
            {
                "resource": {"attributes": attrs(r.resource.attributes), "dropped_attributes_count": r.resource.dropped_attributes_count},
                "scope_spans": [
                    {
                        "scope": {"name": s.scope.name, "version": s.scope.version, "attributes": attrs(s.scope.attributes),
                                  "dropped_attributes_count": s.scope.dropped_attributes_count},
                        "spans": [
                            {
                                "name": x.name, "trace_id": x.trace_id.hex(), "span_id": x.span_id.hex(),
                                "parent_span_id": x.parent_span_id.hex(), "trace_state": x.trace_state, "kind": x.kind,
                                "start_time_unix_nano": x.start_time_unix_nano, "end_time_unix_nano": x.end_time_unix_nano,
                                "dropped_attributes_count": x.dropped_attributes_count,
                                "dropped_events_count": x.dropped_events_count, "dropped_links_count": x.dropped_links_count,
                                "status": {"code": x.status.code, "message": x.status.message} if x.HasField("status") else {},
                                "attributes": attrs(x.attributes),
                                "events": [{"name": e.name, "time_unix_nano": e.time_unix_nano, "attributes": attrs(e.attributes)} for e in x.events],
                                "links": [{"trace_id": l.trace_id.hex(), "span_id": l.span_id.hex(), "attributes": attrs(l.attributes)} for l in x.links],
                            }
                            for x in s.spans
                        ],
                    }
                    for s in r.scope_spans
                ],
            }
            for r in request.resource_spans
        ]
    }  # fmt: skip


def run(quick: bool = False) -> list[dict]:
    spans = 200 if quick else 1000
    repeat = 3 if quick else 5
    graph = envelope(spans)
    sdk_spans = readable_spans(graph)

    def ours():
        return codec.encode_otlp_requests(graph)

    def ours_plain():
        return codec.encode_otlp_requests(graph, compress=False)

    def peer(level: int | None):
        body = encode_spans(sdk_spans).SerializeToString()
        return [body if level is None else gzip.compress(body, compresslevel=level, mtime=0)]

    # Equivalent work: the peer's single body holds the same spans as our bodies.
    bodies, dropped = ours()
    ours_spans = [s for b in bodies for s in ts.ExportTraceServiceRequest.FromString(gzip.decompress(b)).resource_spans[0].scope_spans[0].spans]
    peer_spans = ts.ExportTraceServiceRequest.FromString(gzip.decompress(peer(6)[0])).resource_spans[0].scope_spans[0].spans
    assert dropped == 0 and len(ours_spans) == len(peer_spans) == spans
    assert [s.name for s in ours_spans] == [s.name for s in peer_spans]
    assert {kv.key for kv in ours_spans[0].attributes} == {kv.key for kv in peer_spans[0].attributes}

    plain = codec.encode_otlp_traces(graph)
    assert codec.decode_otlp_traces(plain) == decoded_in_python(plain)
    label = f"{spans} spans, 2x4 KiB payloads ({len(plain) / 2**20:.1f} MiB)"
    ours_gzip = best(ours, repeat)
    return [
        {"case": f"encode_otlp_requests gzip, {label}", "ours_s": ours_gzip,
         "peer": "OTel SDK encode_spans + gzip 9 (exporter default)", "peer_s": best(lambda: peer(9), repeat)},
        {"case": f"encode_otlp_requests gzip, {label}", "ours_s": ours_gzip,
         "peer": "OTel SDK encode_spans + gzip 6", "peer_s": best(lambda: peer(6), repeat)},
        {"case": f"encode_otlp_requests plain, {label}", "ours_s": best(ours_plain, repeat),
         "peer": "OTel SDK encode_spans, serialized", "peer_s": best(lambda: peer(None), repeat)},
        {"case": f"decode_otlp_traces, {label}", "ours_s": best(lambda: codec.decode_otlp_traces(plain), repeat),
         "peer": "protobuf parse + dicts in Python", "peer_s": best(lambda: decoded_in_python(plain), repeat)},
    ]


if __name__ == "__main__":
    rows = run(quick="--quick" in sys.argv)
    width = max(len(r["case"]) for r in rows)
    for r in rows:
        print(f"{r['case']:<{width}}  ours {r['ours_s'] * 1e3:8.2f} ms  {r['peer']}: {r['peer_s'] * 1e3:8.2f} ms"
              f"  ratio {r['peer_s'] / r['ours_s']:6.2f}x")
