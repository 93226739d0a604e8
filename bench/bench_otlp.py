"""OTLP export on 1,000 realistic spans: each carries a request and a response
payload of mixed sizes around 1 KiB (JSON chat bodies around English prose,
and JSON tool results), under the default limits.

Peers: the OpenTelemetry Python SDK's OTLP protobuf encoding
(opentelemetry-exporter-otlp-proto-common `encode_spans`) of equivalent
ReadableSpans (same resource, scope, names, ids, times, kinds, status,
attributes, events and links, built once outside the timing), serialized, and
compressed the way its OTLP/HTTP exporter does (a `gzip.GzipFile` at its
default level, 9) or with `gzip.compress` at our level, 6. Ours starts from
the envelope object graph, so it also pays for reading the Python objects,
mapping, capping, stripping and splitting.

Floor: the deflate library the module links (libdeflate, through ctypes)
compressing the same uncompressed bodies at level 6 into a preallocated
buffer, one gzip call per body as ours makes, with nothing else; the ratio
says how far our gzip path is from it. The system's libdeflate may be old
(Debian 12 ships 1.14); when the `deflate` wheel is installed, its bundled
current libdeflate (1.26 in deflate 0.9.0) is a second floor, and a child
interpreter with that library preloaded runs our encoder on it too, which is
what a build against a current libdeflate (Debian 13: 1.23) gives. The wheel
serves only as a measurement here; the module links the system's library.

Threads: the encoders release the interpreter lock, so two threads encoding
two envelopes should take about the time one thread takes for one (on a
machine with two free cores): the rows compare two threads with the same two
calls one after the other, in wall time (2x at best) and in process CPU time
(about 1x: threading adds no work), next to the floor run the same ways,
which shows how much parallelism the machine had to give at that moment.

Figures are the best of interleaved repeats: on a loaded machine the
fastest run is the least disturbed one. Rows marked "CPU" compare the CPU
time of the calling thread (of the process for two threads), which waiting
for a core does not inflate.

A last row compares decode_otlp_traces with protobuf parsing plus the same
dictionaries built in Python.

With --instructions, callgrind counts the instructions of one
encode_otlp_requests call and of the floor on its bodies instead (valgrind
needed): steadier than wall time on a busy machine."""

from __future__ import annotations

import ctypes
import ctypes.util
import dataclasses
import gzip
import importlib
import io
import json
import os
import pathlib
import random
import subprocess
import sys
import threading
import time
from collections.abc import Callable

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

from opentelemetry.exporter.otlp.proto.common.trace_encoder import encode_spans  # noqa: E402
from opentelemetry.proto.collector.trace.v1 import trace_service_pb2 as ts  # noqa: E402
from opentelemetry.sdk.resources import Resource  # noqa: E402
from opentelemetry.sdk.trace import Event, ReadableSpan  # noqa: E402
from opentelemetry.sdk.util.instrumentation import InstrumentationScope  # noqa: E402
from opentelemetry.trace import Link, SpanContext, SpanKind, TraceFlags  # noqa: E402
from opentelemetry.trace.status import Status, StatusCode  # noqa: E402

from envelope_graph import sample_envelope  # noqa: E402
from timing import interleaved_best_of  # noqa: E402
from velmor_sdk._velmor_native import codec  # noqa: E402


def _prose() -> list[str]:
    """English prose: the documentation texts of standard-library modules and their members."""
    texts = []
    for name in (
        "argparse",
        "collections",
        "difflib",
        "email.message",
        "functools",
        "http.client",
        "json",
        "itertools",
        "pathlib",
        "subprocess",
        "textwrap",
        "threading",
    ):
        module = importlib.import_module(name)
        for obj in (module, *vars(module).values()):
            doc = getattr(obj, "__doc__", None)
            if isinstance(doc, str) and len(doc) > 200:
                texts.append(" ".join(doc.split()))
    return sorted(set(texts))


PROSE = _prose()
SIZES = (256, 512, 768, 1024, 1024, 1024, 1280, 1536, 2048)  # mean about 1.05 KiB


def prose(rng: random.Random, size: int) -> str:
    out: list[str] = []
    while sum(map(len, out)) < size:
        out.append(rng.choice(PROSE))
    return " ".join(out)[:size]


def chat_request(rng: random.Random, size: int) -> bytes:
    text = prose(rng, max(size - 160, 32))
    return json.dumps(
        {
            "model": "gpt-4o",
            "temperature": rng.choice((0, 0.2, 0.7)),
            "max_tokens": rng.choice((256, 1024, 4096)),
            "messages": [
                {"role": "system", "content": "You are a careful assistant."},
                {"role": "user", "content": text},
            ],
        },
        separators=(",", ":"),
    ).encode()


def chat_response(rng: random.Random, size: int) -> bytes:
    text = prose(rng, max(size - 260, 32))
    return json.dumps(
        {
            "id": f"chatcmpl-{rng.getrandbits(96):024x}",
            "object": "chat.completion",
            "created": 1733000000 + rng.randrange(10**6),
            "model": "gpt-4o-2024-08-06",
            "choices": [{"index": 0, "finish_reason": "stop", "message": {"role": "assistant", "content": text}}],
            "usage": {
                "prompt_tokens": rng.randrange(20, 4000),
                "completion_tokens": rng.randrange(5, 800),
                "total_tokens": 0,
            },
        },
        separators=(",", ":"),
    ).encode()


def tool_result(rng: random.Random, size: int) -> bytes:
    rows: list[dict[str, object]] = []
    while len(json.dumps(rows)) < size - 40:
        rows.append(
            {
                "path": f"src/module_{rng.randrange(400)}/file_{rng.randrange(90)}.py",
                "line": rng.randrange(1, 3000),
                "score": round(rng.random(), 4),
                "match": prose(rng, rng.randrange(30, 90)),
            }
        )
    return json.dumps({"ok": True, "results": rows}, separators=(",", ":")).encode()


def envelope(spans: int, seed: int = 1):
    graph = sample_envelope(spans=spans, snapshots=0, seed=seed)
    rng = random.Random(seed + 1)
    for span in graph.spans:
        if rng.random() < 0.7:
            span.input_data = chat_request(rng, rng.choice(SIZES))
            span.output_data = chat_response(rng, rng.choice(SIZES))
        else:
            span.input_data = json.dumps({"query": prose(rng, rng.randrange(40, 200))}).encode()
            span.output_data = tool_result(rng, rng.choice(SIZES))
    return graph


class Libdeflate:
    """A libdeflate called directly through ctypes (which releases the lock): the floor."""

    def __init__(self, path: str, version: str) -> None:
        lib = ctypes.CDLL(path)
        lib.libdeflate_alloc_compressor.restype = ctypes.c_void_p
        lib.libdeflate_alloc_compressor.argtypes = [ctypes.c_int]
        lib.libdeflate_gzip_compress.restype = ctypes.c_size_t
        lib.libdeflate_gzip_compress.argtypes = [
            ctypes.c_void_p,
            ctypes.c_char_p,
            ctypes.c_size_t,
            ctypes.c_void_p,
            ctypes.c_size_t,
        ]
        lib.libdeflate_gzip_compress_bound.restype = ctypes.c_size_t
        lib.libdeflate_gzip_compress_bound.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        self.lib = lib
        self.version = version

    @classmethod
    def system(cls) -> Libdeflate:
        """The library the extension links."""
        version = "?"
        header = pathlib.Path("/usr/include/libdeflate.h")
        for line in header.read_text().splitlines() if header.exists() else ():
            if "LIBDEFLATE_VERSION_STRING" in line:
                version = line.split('"')[1]
        return cls(ctypes.util.find_library("deflate") or "libdeflate.so.0", version)

    @classmethod
    def current(cls) -> Libdeflate | None:
        """The libdeflate bundled (and exported) by the `deflate` wheel, if installed."""
        try:
            from deflate import _deflate
        except ImportError:
            return None
        bundled = {"0.9.0": "1.26"}.get(_deflate.__version__, f"of deflate {_deflate.__version__}")
        return cls(_deflate.__file__, bundled)

    def compressor(self) -> int:
        return self.lib.libdeflate_alloc_compressor(6)

    def gzip_all(self, compressor: int, bodies: list[bytes], out: ctypes.Array) -> None:
        for body in bodies:
            if not self.lib.libdeflate_gzip_compress(compressor, body, len(body), out, len(out)):
                raise RuntimeError("libdeflate_gzip_compress failed")

    def gzip(self, body: bytes) -> bytes:
        out = self.buffer_for([body])
        size = self.lib.libdeflate_gzip_compress(self.compressor(), body, len(body), out, len(out))
        return out.raw[:size]

    def buffer_for(self, bodies: list[bytes]) -> ctypes.Array:
        compressor = self.compressor()
        return ctypes.create_string_buffer(
            max(self.lib.libdeflate_gzip_compress_bound(compressor, len(b)) for b in bodies)
        )

    def floor(self, bodies: list[bytes]) -> Callable[[], None]:
        """One thread's floor: its own compressor and a preallocated, already written buffer."""
        compressor, out = self.compressor(), self.buffer_for(bodies)
        return lambda: self.gzip_all(compressor, bodies, out)


def exporter_gzip(data: bytes) -> bytes:
    """What the SDK's OTLP/HTTP span exporter does with a serialized request."""
    buffer = io.BytesIO()
    with gzip.GzipFile(fileobj=buffer, mode="w") as stream:
        stream.write(data)
    return buffer.getvalue()


@dataclasses.dataclass
class Best:
    wall: float = float("inf")
    cpu: float = float("inf")  # of the calling thread, or of the process for "threads" entries


def interleaved_best_wall_and_cpu(fns: dict[str, Callable[[], object]], repeat: int) -> dict[str, Best]:
    """Like timing.interleaved_best_of, but also the best CPU time: of the
    calling thread, or of the whole process for names ending in "_two"
    (whose work may run on other threads)."""
    best = {name: Best() for name in fns}
    for _ in range(repeat):
        for name, fn in fns.items():
            clock = time.process_time if name.endswith("_two") else time.thread_time
            cpu, wall = clock(), time.perf_counter()
            fn()
            wall, cpu = time.perf_counter() - wall, clock() - cpu
            best[name].wall = min(best[name].wall, wall)
            best[name].cpu = min(best[name].cpu, cpu)
    return best


def on_threads(fns: list[Callable[[], object]]) -> None:
    threads = [threading.Thread(target=fn) for fn in fns]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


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
                    Link(
                        SpanContext(int.from_bytes(l.trace_id, "big"), int.from_bytes(l.span_id, "big"), False),
                        attributes(l.attributes),
                    )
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


def workload(quick: bool):
    spans = 200 if quick else 1000
    return spans, envelope(spans, seed=1), envelope(spans, seed=3)


def plain_bodies_of(graph, floor: Libdeflate | None = None) -> list[bytes]:
    """Our uncompressed bodies; with `floor`, first checked to be what it makes
    of them byte for byte (same level, same strategy, one call per body)."""
    bodies, dropped = codec.encode_otlp_requests(graph)
    assert dropped == 0
    plain = [gzip.decompress(b) for b in bodies]
    assert floor is None or [floor.gzip(b) for b in plain] == bodies
    return plain


def on_current_libdeflate(quick: bool) -> dict:
    """In a child with the current libdeflate preloaded: ours and that floor."""
    current = Libdeflate.current()
    assert current is not None
    symbol = "libdeflate_deflate_compress"
    resolved = ctypes.cast(getattr(ctypes.CDLL(None), symbol), ctypes.c_void_p).value
    assert resolved == ctypes.cast(getattr(current.lib, symbol), ctypes.c_void_p).value, "not preloaded"
    _, graph, _ = workload(quick)
    t = interleaved_best_wall_and_cpu(
        {"ours": lambda: codec.encode_otlp_requests(graph), "floor": current.floor(plain_bodies_of(graph))},
        3 if quick else 7,
    )
    return {"version": current.version, **{name: dataclasses.asdict(best) for name, best in t.items()}}


def current_libdeflate_rows(current: Libdeflate, quick: bool) -> list[dict]:
    env = dict(os.environ, LD_PRELOAD=current.lib._name)
    args = [sys.executable, __file__, "--on-current-libdeflate"] + (["--quick"] if quick else [])
    child = json.loads(subprocess.run(args, env=env, check=True, capture_output=True, text=True).stdout)
    case = f"encode_otlp_requests gzip, on libdeflate {child['version']} (preloaded)"
    floor = f"floor: libdeflate {child['version']} level 6, same bodies"
    return [
        {"case": case, "ours_s": child["ours"]["wall"], "peer": floor, "peer_s": child["floor"]["wall"]},
        {"case": f"{case}, CPU", "ours_s": child["ours"]["cpu"], "peer": floor, "peer_s": child["floor"]["cpu"]},
    ]


def run(quick: bool = False) -> list[dict]:
    repeat = 3 if quick else 7
    spans, graph, other = workload(quick)
    sdk_spans = readable_spans(graph)

    def peer_encoding() -> bytes:
        return encode_spans(sdk_spans).SerializeToString()

    # Equivalent work: the peer's single body holds the same spans as our bodies.
    system = Libdeflate.system()
    plain_bodies = plain_bodies_of(graph, system)
    ours_spans = [
        s
        for b in plain_bodies
        for s in ts.ExportTraceServiceRequest.FromString(b).resource_spans[0].scope_spans[0].spans
    ]
    peer_spans = ts.ExportTraceServiceRequest.FromString(peer_encoding()).resource_spans[0].scope_spans[0].spans
    assert len(ours_spans) == len(peer_spans) == spans
    assert [s.name for s in ours_spans] == [s.name for s in peer_spans]
    assert {kv.key for kv in ours_spans[0].attributes} == {kv.key for kv in peer_spans[0].attributes}

    plain = codec.encode_otlp_traces(graph)
    assert codec.decode_otlp_traces(plain) == decoded_in_python(plain)
    floor_two = [system.floor(plain_bodies), system.floor(plain_bodies_of(other))]
    label = f"{spans} spans, ~1 KiB payloads ({len(plain) / 2**20:.1f} MiB)"

    t = interleaved_best_wall_and_cpu(
        {
            "ours_gzip": lambda: codec.encode_otlp_requests(graph),
            "floor": system.floor(plain_bodies),
            "peer_9": lambda: exporter_gzip(peer_encoding()),
            "peer_6": lambda: gzip.compress(peer_encoding(), compresslevel=6, mtime=0),
            "ours_two": lambda: on_threads(
                [lambda: codec.encode_otlp_requests(graph), lambda: codec.encode_otlp_requests(other)]
            ),
            "ours_seq_two": lambda: (codec.encode_otlp_requests(graph), codec.encode_otlp_requests(other)),
            "floor_two": lambda: on_threads(floor_two),
            "floor_seq_two": lambda: [fn() for fn in floor_two],
            "ours_traces": lambda: codec.encode_otlp_traces(graph),
            "peer_plain": peer_encoding,
        },
        repeat,
    )
    d = interleaved_best_of(
        {
            "ours": lambda: codec.decode_otlp_traces(plain),
            "peer": lambda: decoded_in_python(plain),
        },
        repeat,
    )
    gzip_case = f"encode_otlp_requests gzip, {label}"
    floor = f"floor: libdeflate {system.version} level 6, same bodies"
    rows = [
        {
            "case": gzip_case,
            "ours_s": t["ours_gzip"].wall,
            "peer": "OTel SDK encode_spans + GzipFile 9 (exporter)",
            "peer_s": t["peer_9"].wall,
        },
        {
            "case": gzip_case,
            "ours_s": t["ours_gzip"].wall,
            "peer": "OTel SDK encode_spans + gzip level 6",
            "peer_s": t["peer_6"].wall,
        },
        {"case": gzip_case, "ours_s": t["ours_gzip"].wall, "peer": floor, "peer_s": t["floor"].wall},
        {
            "case": "encode_otlp_requests gzip, as above, thread CPU time",
            "ours_s": t["ours_gzip"].cpu,
            "peer": floor,
            "peer_s": t["floor"].cpu,
        },
    ]
    current = Libdeflate.current()
    if current is not None:
        rows += current_libdeflate_rows(current, quick)
    rows += [
        {"case": "encode_otlp_requests gzip, two envelopes on two threads", "ours_s": t["ours_two"].wall,
         "peer": "the same two, one after the other", "peer_s": t["ours_seq_two"].wall},
        {"case": "encode_otlp_requests gzip, two envelopes on two threads, CPU", "ours_s": t["ours_two"].cpu,
         "peer": "the same two, one after the other", "peer_s": t["ours_seq_two"].cpu},
        {"case": "floor, two envelopes' bodies on two threads", "ours_s": t["floor_two"].wall,
         "peer": "the same two, one after the other", "peer_s": t["floor_seq_two"].wall},
        {"case": f"encode_otlp_traces, {label}", "ours_s": t["ours_traces"].wall,
         "peer": "OTel SDK encode_spans, serialized", "peer_s": t["peer_plain"].wall},
        {"case": f"decode_otlp_traces, {label}", "ours_s": d["ours"], "peer": "protobuf parse + dicts in Python",
         "peer_s": d["peer"]},
    ]  # fmt: skip
    return rows


# Wall time on a shared machine is noisy; callgrind counts the instructions of
# one encode_otlp_requests call (the exact outer function: a pattern would also
# match the lambdas inside it, and each match toggles collection) and of the
# floor's libdeflate calls (through ctypes' ffi_call), each in a process of its own.
COUNTED = {
    "ours": "velmor::py::(anonymous namespace)::encode_otlp_requests(_object*, _object* const*, long, _object*)",
    "floor": "ffi_call",
    "traces": "velmor::py::(anonymous namespace)::encode_otlp_traces(_object*, _object* const*, long, _object*)",
}
COUNTED_CALLS = 3


def counted_child(what: str) -> None:
    _, graph, _ = workload(False)
    if what == "floor":
        floor = Libdeflate.system().floor(plain_bodies_of(graph))  # plain_bodies_of is not counted here
        for _ in range(COUNTED_CALLS):
            floor()
        return
    encode = codec.encode_otlp_requests if what == "ours" else codec.encode_otlp_traces
    for _ in range(COUNTED_CALLS):
        encode(graph)


def instruction_counts() -> dict[str, int]:
    """Instructions per call of each COUNTED entry (needs valgrind)."""
    import tempfile

    counts = {}
    for what, function in COUNTED.items():
        with tempfile.NamedTemporaryFile(suffix=".callgrind") as out:
            command = ["valgrind", "--tool=callgrind", f"--toggle-collect={function}",
                       f"--callgrind-out-file={out.name}", sys.executable, __file__, "--counted-child", what]  # fmt: skip
            subprocess.run(command, check=True, capture_output=True)
            lines = pathlib.Path(out.name).read_text().splitlines()
        summary = next(line for line in lines if line.startswith("summary:"))  # the collected instructions
        counts[what] = int(summary.split()[1]) // COUNTED_CALLS
    return counts


if __name__ == "__main__":
    if sys.argv[1:2] == ["--counted-child"]:
        counted_child(sys.argv[2])
        sys.exit()
    if sys.argv[1:2] == ["--instructions"]:
        c = instruction_counts()
        print(
            f"encode_otlp_requests gzip  ours {c['ours']:>13,} instructions  floor {c['floor']:>13,}"
            f"  ratio {c['floor'] / c['ours']:5.2f}x"
        )
        print(f"encode_otlp_traces         ours {c['traces']:>13,} instructions")  # fmt: skip
        sys.exit()
    if "--on-current-libdeflate" in sys.argv:
        print(json.dumps(on_current_libdeflate(quick="--quick" in sys.argv)))
        sys.exit(0)
    rows = run(quick="--quick" in sys.argv)
    width = max(len(r["case"]) for r in rows)
    for r in rows:
        print(
            f"{r['case']:<{width}}  ours {r['ours_s'] * 1e3:8.2f} ms  {r['peer']}: {r['peer_s'] * 1e3:8.2f} ms"
            f"  ratio {r['peer_s'] / r['ours_s']:6.2f}x"
        )
