"""encode_envelope_py and decode_envelope_py on 1,000 realistic spans.

The spans are what the kit captures from chat completions: JSON request
bodies and JSON responses holding prose, of mixed sizes around 1 KiB, with
gen_ai facts, transport, integrity and an event (velmor_sdk.model objects).

Peers, each written as a competent user would:
- encoding: the protobuf Python package (upb) filling the same Envelope in
  one pass over the graph (enum numbers from dicts built once), serializing
  it and compressing it with zstandard at the same level;
- the floor: the zstd library the module links (through ctypes, one
  reused context at our level, checked to give our frame byte for byte)
  compressing the very bytes we serialize; and, as a second floor, the
  zstandard wheel alone on them (it bundles its own zstd, of another
  version, which gives other bytes at another speed);
- decoding: zstandard decompression, protobuf parsing and the same dicts in
  Python; a second row against decompression and parsing alone.
The machine is shared: every figure is the best of several runs."""

from __future__ import annotations

import ctypes
import ctypes.util
import json
import pathlib
import random
import sys
import time
from collections.abc import Callable

import zstandard

from timing import interleaved_best_of

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

from envelope_graph import envelope_ref, oracle  # noqa: E402
from velmor_sdk import model  # noqa: E402
from velmor_sdk._velmor_native import codec, limits_defaults  # noqa: E402

WORDS = (
    "the model returns a response that summarises the quarterly report and lists three risks for the "
    "team including supply delays currency exposure and hiring plans while the assistant explains each "
    "step of its reasoning before it calls a tool to fetch the latest figures from the database"
).split()


def prose(rnd: random.Random, words: int) -> str:
    text = " ".join(rnd.choice(WORDS) for _ in range(words))
    return text[0].upper() + text[1:] + "."


def request_body(rnd: random.Random) -> bytes:
    messages = [{"role": "system", "content": prose(rnd, rnd.randrange(10, 40))}]
    for _ in range(rnd.randrange(1, 4)):
        messages.append({"role": "user", "content": prose(rnd, rnd.randrange(10, 120))})
    body = {"model": "gpt-4o-mini", "messages": messages, "temperature": 0.2, "max_tokens": 512, "stream": False}
    return json.dumps(body).encode()


def response_body(rnd: random.Random, i: int) -> bytes:
    body = {
        "id": f"chatcmpl-{i:08d}{rnd.getrandbits(32):08x}",
        "object": "chat.completion",
        "model": "gpt-4o-mini-2024-07-18",
        "choices": [
            {
                "index": 0,
                "finish_reason": "stop",
                "message": {"role": "assistant", "content": prose(rnd, rnd.randrange(20, 220))},
            }
        ],
        "usage": {"prompt_tokens": rnd.randrange(20, 900), "completion_tokens": rnd.randrange(10, 400)},
    }
    return json.dumps(body).encode()


def realistic_envelope(spans: int, seed: int = 7) -> model.Envelope:
    rnd = random.Random(seed)
    trace = model.Id(rnd.randbytes(16))
    items = []
    for i in range(spans):
        request, response = request_body(rnd), response_body(rnd, i)
        start = 1_700_000_000_000_000_000 + i * 1_000_000
        items.append(
            model.Span(
                context=model.SpanContext(trace, model.Id(rnd.randbytes(8))),
                name="chat gpt-4o-mini",
                start_time_ns=start,
                end_time_ns=start + rnd.randrange(200_000_000, 4_000_000_000),
                kind=model.SpanKind.CLIENT,
                status=model.StatusCode.OK,
                input_data=request,
                output_data=response,
                server_address="api.openai.com",
                server_port=443,
                capture_sources=[model.CaptureSource.SSL],
                gen_ai=model.GenAi(
                    operation="chat",
                    provider="openai",
                    request_model="gpt-4o-mini",
                    response_model="gpt-4o-mini-2024-07-18",
                    response_id=json.loads(response)["id"],
                    input_tokens=rnd.randrange(20, 900),
                    output_tokens=rnd.randrange(10, 400),
                    max_tokens=512,
                    temperature=0.2,
                    stream=False,
                    finish_reasons=["stop"],
                ),
                transport=model.Transport(
                    timing=model.Timing(
                        tcp_connect_ms=rnd.uniform(1, 30),
                        tls_handshake_ms=rnd.uniform(5, 60),
                        ttfb_ms=rnd.uniform(100, 900),
                        transfer_ms=rnd.uniform(1, 50),
                    ),
                    connection_id=f"conn-{i % 8}",
                    request_size=len(request),
                    response_size=len(response),
                    connection_reused=i % 8 != 0,
                    http=model.HttpInfo("POST", "https://api.openai.com/v1/chat/completions", 200),
                ),
                capture_integrity=model.CaptureIntegrity(),
                events=[model.SpanEvent("gen_ai.content.completion", start + 1000, [("gen_ai.choice.index", 0)])],
            )
        )
    header = model.EnvelopeHeader(
        model.SdkInfo(python_version="3.11.7", os="linux", arch="x86_64", adapters=["openai", "httpx"]),
        event_id="evt-0001",
        sent_at_ns=1_700_000_100_000_000_000,
        resource=model.ResourceInfo("checkout"),
    )
    return model.Envelope(header, items, [])


class LinkedZstd:
    """The libzstd the extension links, called directly through ctypes (which
    releases the lock): one context kept across calls, as ours keeps one."""

    def __init__(self) -> None:
        lib = ctypes.CDLL(self.path())
        size, pointer = ctypes.c_size_t, ctypes.c_void_p
        signatures = {
            "ZSTD_versionString": (ctypes.c_char_p, []),
            "ZSTD_createCCtx": (pointer, []),
            "ZSTD_compressBound": (size, [size]),
            "ZSTD_compressCCtx": (size, [pointer, pointer, size, ctypes.c_char_p, size, ctypes.c_int]),
            "ZSTD_isError": (ctypes.c_uint, [size]),
        }
        for name, (restype, argtypes) in signatures.items():
            getattr(lib, name).restype = restype
            getattr(lib, name).argtypes = argtypes
        self.lib = lib
        self.version = lib.ZSTD_versionString().decode()
        self.context = lib.ZSTD_createCCtx()
        self.level = limits_defaults()["zstd_level"]

    @staticmethod
    def path() -> str:
        """The libzstd mapped into this process by the extension, else the
        one the linker would find."""
        with open("/proc/self/maps") as maps:
            for line in maps:
                if "/libzstd.so" in line:
                    return line.split()[-1]
        return ctypes.util.find_library("zstd") or "libzstd.so.1"

    def compress_into(self, raw: bytes, out: ctypes.Array) -> int:
        size = self.lib.ZSTD_compressCCtx(self.context, out, len(out), raw, len(raw), self.level)
        if self.lib.ZSTD_isError(size):
            raise RuntimeError("ZSTD_compressCCtx failed")
        return size

    def floor(self, raw: bytes) -> Callable[[], int]:
        """One compression of `raw` into a preallocated buffer, per call."""
        out = ctypes.create_string_buffer(self.lib.ZSTD_compressBound(len(raw)))
        return lambda: self.compress_into(raw, out)

    def compress(self, raw: bytes) -> bytes:
        out = ctypes.create_string_buffer(self.lib.ZSTD_compressBound(len(raw)))
        size = self.compress_into(raw, out)
        return out.raw[:size]


class DirectPeer:
    """The graph to protobuf in one pass, as a user of the generated classes would write it."""

    def __init__(self):
        self.pb = oracle()

        def numbers(enum_name: str, prefix: str) -> dict[str, int]:
            values = getattr(self.pb, enum_name).DESCRIPTOR.values
            return {v.name[len(prefix) + 1 :].lower(): v.number for v in values}

        self.kind = numbers("SpanKind", "SPAN_KIND")
        self.status = numbers("StatusCode", "STATUS_CODE")
        self.source = numbers("CaptureSource", "CAPTURE_SOURCE")
        self.protocol = numbers("Protocol", "PROTOCOL")
        self.direction = numbers("Direction", "DIRECTION")
        self.modality = numbers("Modality", "MODALITY")

    def envelope(self, env: model.Envelope):
        pb = self.pb
        out = pb.Envelope()
        for s in env.spans:
            item = out.items.add()
            item.header.type = "span"
            self.span(s, item.span)
        h = env.header
        header = out.header
        header.event_id, header.api_key, header.sent_at_unix_nano = h.event_id, h.api_key, h.sent_at_ns
        sdk = h.sdk
        header.sdk.CopyFrom(
            pb.SdkInfo(
                name=sdk.name,
                version=sdk.version,
                python_version=sdk.python_version,
                os=sdk.os,
                arch=sdk.arch,
                adapters=sdk.adapters,
                interceptors=sdk.interceptors,
                otel_semconv_version=sdk.otel_semconv_version,
                shell=sdk.shell,
            )
        )
        if h.resource is not None:
            r = h.resource
            header.resource.CopyFrom(
                pb.ResourceInfo(service_name=r.service_name, release=r.release, environment=r.environment)
            )
        return out

    def span(self, s: model.Span, out) -> None:
        pb = self.pb
        out.trace_id = s.context.trace_id.value
        out.span_id = s.context.span_id.value
        out.name = s.name
        out.kind = self.kind.get(s.kind.value, 0)
        out.start_time_unix_nano = s.start_time_ns
        out.end_time_unix_nano = s.end_time_ns
        out.status.code = self.status.get(s.status.value, 0)
        out.status.message = s.status_message
        out.input_data = s.input_data
        out.output_data = s.output_data
        if s.server_address is not None:
            out.server_address = s.server_address
        if s.server_port is not None:
            out.server_port = s.server_port
        out.capture_sources.extend(self.source.get(c.value, 0) for c in s.capture_sources)
        extra = out.extra
        g = s.gen_ai
        if g is not None:
            for key, value in (
                ("gen_ai.operation.name", g.operation),
                ("gen_ai.provider.name", g.provider),
                ("gen_ai.request.model", g.request_model),
                ("gen_ai.response.model", g.response_model),
                ("gen_ai.response.id", g.response_id),
            ):
                if value is not None:
                    extra.add(key=key).value.string_value = value
            for key, value in (
                ("gen_ai.usage.input_tokens", g.input_tokens),
                ("gen_ai.usage.output_tokens", g.output_tokens),
                ("gen_ai.request.max_tokens", g.max_tokens),
            ):
                if value is not None:
                    extra.add(key=key).value.int_value = value
            if g.temperature is not None:
                extra.add(key="gen_ai.request.temperature").value.double_value = g.temperature
            if g.stream is not None:
                extra.add(key="gen_ai.request.stream").value.bool_value = g.stream
            if g.finish_reasons is not None:
                array = extra.add(key="gen_ai.response.finish_reasons").value.array_value
                for reason in g.finish_reasons:
                    array.values.add().string_value = reason
        t = s.transport
        if t is not None:
            tm = t.timing
            out.transport.CopyFrom(
                pb.TransportAttributes(
                    connection_id=t.connection_id,
                    protocol=self.protocol.get(t.protocol.value, 0),
                    direction=self.direction.get(t.direction.value, 0),
                    timing=pb.TransportTiming(
                        tcp_connect_ms=tm.tcp_connect_ms,
                        tls_handshake_ms=tm.tls_handshake_ms,
                        ttfb_ms=tm.ttfb_ms,
                        transfer_ms=tm.transfer_ms,
                        ttft_ms=tm.ttft_ms,
                    ),
                    request_size=t.request_size,
                    response_size=t.response_size,
                    request_modality=self.modality.get(t.request_modality.value, 0),
                    response_modality=self.modality.get(t.response_modality.value, 0),
                    is_streaming=t.is_streaming,
                    chunk_index=t.chunk_index,
                    is_final_chunk=t.is_final_chunk,
                    connection_reused=t.connection_reused,
                    http=pb.HttpMeta(method=t.http.method, url=t.http.url, status_code=t.http.status_code)
                    if t.http is not None
                    else None,
                )
            )
        c = s.capture_integrity
        if c is not None:
            out.capture_integrity.CopyFrom(
                pb.CaptureIntegrity(
                    request_headers_captured=c.request_headers_captured,
                    request_body_captured=c.request_body_captured,
                    response_headers_captured=c.response_headers_captured,
                    response_body_captured=c.response_body_captured,
                    redacted=c.redacted,
                    truncated=c.truncated,
                    dropped_chunk_count=c.dropped_chunk_count,
                )
            )
        for e in s.events:
            event = out.events.add(name=e.name, time_unix_nano=e.timestamp_ns)
            for key, value in e.attributes:
                event.attributes.add(key=key).value.int_value = value


def rows(case: str, best: dict[str, float], peers: dict[str, str]) -> list[dict]:
    """One row per peer, each against our time in `best["ours"]`. The first
    peer's row is named `case`; the others add their key in parentheses."""
    return [
        {
            "case": case if i == 0 else f"{case} ({key})",
            "ours_s": best["ours"],
            "peer": peer,
            "peer_s": best[key],
        }
        for i, (key, peer) in enumerate(peers.items())
    ]


def decode_rows(data: bytes, pb, label: str, repeat: int) -> list[dict]:
    """decode_envelope_py against zstandard + protobuf + dicts built in Python,
    against zstandard + protobuf alone, and against zstandard alone (the floor:
    decompressing the same bytes). Interleaved best-of wall times."""
    decompressor = zstandard.ZstdDecompressor()

    def peer_parse():
        return pb.Envelope.FromString(decompressor.decompress(data))

    def peer_decode():
        return envelope_ref(peer_parse())

    def ours():
        return codec.decode_envelope_py(data)

    assert ours() == peer_decode()
    best = interleaved_best_of(
        {"ours": ours, "peer": peer_decode, "parse": peer_parse, "floor": lambda: decompressor.decompress(data)}, repeat
    )
    peers = {
        "peer": "zstandard, protobuf parse, dicts in Python",
        "parse": "zstandard, protobuf parse only",
        "floor": "zstandard decompression alone",
    }
    return rows(f"decode_envelope_py, {label}", best, peers)


def run(quick: bool = False) -> list[dict]:
    spans = 200 if quick else 1000
    repeat = 3 if quick else 9
    env = realistic_envelope(spans)
    pb = oracle()
    peer = DirectPeer()
    compressor = zstandard.ZstdCompressor(level=limits_defaults()["zstd_level"])
    linked = LinkedZstd()

    data = codec.encode_envelope_py(env)
    raw = zstandard.ZstdDecompressor().decompressobj().decompress(data)
    assert raw == peer.envelope(env).SerializeToString(), "the peer must build the same message"
    assert linked.compress(raw) == data, "the linked libzstd must make our very frame"

    def peer_encode() -> bytes:
        return compressor.compress(peer.envelope(env).SerializeToString())

    label = f"{spans} spans, {len(raw) // spans} B each, {len(raw) / len(data):.1f}x zstd"
    # Interleaved, so that a burst of load on the shared machine hits every row alike.
    encoders = {
        "ours": lambda: codec.encode_envelope_py(env),
        "peer": peer_encode,
        "floor": linked.floor(raw),
        "wheel": lambda: compressor.compress(raw),
    }
    best = interleaved_best_of(encoders, 3 * repeat)
    wheel_zstd = ".".join(map(str, zstandard.ZSTD_VERSION))
    peers = {
        "peer": "protobuf one-pass build+serialize, zstandard",
        "floor": f"linked libzstd {linked.version} alone on the same bytes",
        "wheel": f"zstandard wheel (zstd {wheel_zstd}) alone on the same bytes",
    }
    # On a loaded machine a call as long as ours is rarely left a whole time
    # slice, while the shorter floor calls are: thread CPU time compares the
    # work itself (every contender runs on the calling thread).
    cpu = interleaved_best_of(
        {name: encoders[name] for name in ("ours", "floor", "wheel")}, 3 * repeat, clock=time.thread_time
    )
    cpu_peers = {name: f"{peers[name]}, CPU" for name in ("floor", "wheel")}
    return [
        *rows(f"encode_envelope_py, {label}", best, peers),
        *rows(f"encode_envelope_py thread CPU time, {label}", cpu, cpu_peers),
        *decode_rows(data, pb, label, repeat),
    ]


if __name__ == "__main__":
    results = run(quick="--quick" in sys.argv)
    width = max(len(r["case"]) for r in results)
    for r in results:
        print(
            f"{r['case']:<{width}}  ours {r['ours_s'] * 1e3:8.2f} ms  {r['peer']}: {r['peer_s'] * 1e3:8.2f} ms"
            f"  ratio {r['peer_s'] / r['ours_s']:6.2f}x"
        )
