"""encode_otlp_requests: bodies within the bound, gzip framing, the splitter.

The reference splitter in otlp_oracle runs the same planning over protobuf's
own serialization (and Python's zlib for the compressed sizes), so bodies can
be compared, decompressed, with ours; property tests check the invariants
directly; a real OTLP/HTTP receiver on 127.0.0.1 takes every body.
"""

from __future__ import annotations

import gzip
import http.client
import http.server
import random
import threading

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from opentelemetry.proto.collector.trace.v1 import trace_service_pb2 as ts
from opentelemetry.proto.trace.v1 import trace_pb2 as tr

import otlp_oracle
from envelope_graph import make_envelope, make_span, sample_envelope
from velmor_sdk import _velmor_native
from velmor_sdk.model import CaptureIntegrity, Envelope, GenAi, Id, Span, SpanContext, SpanEvent

codec = _velmor_native.codec
Limits = _velmor_native.Limits

GZIP_HEADER = bytes.fromhex("1f8b08000000000000ff")
PAYLOAD_KEYS = set(otlp_oracle.PAYLOAD_KEYS) | {k + ".encoding" for k in otlp_oracle.PAYLOAD_KEYS}


def span_with(i: int, input_data: bytes = b"", output_data: bytes = b"", **changes) -> Span:
    return make_span(
        context=SpanContext(Id(b"\x07" * 16), Id(i.to_bytes(8, "big"))),
        name=f"span {i}",
        input_data=input_data,
        output_data=output_data,
        **changes,
    )


def envelope_of(payloads: list[bytes]) -> Envelope:
    return make_envelope(spans=[span_with(i, p) for i, p in enumerate(payloads)])


def unpack(body: bytes, compress: bool) -> bytes:
    if compress:
        assert body[:10] == GZIP_HEADER
        return gzip.decompress(body)
    assert body[:2] != GZIP_HEADER[:2]
    return body


def spans_in(body: bytes, compress: bool) -> list[tr.Span]:
    request = ts.ExportTraceServiceRequest.FromString(unpack(body, compress))
    assert len(request.resource_spans) == 1 and len(request.resource_spans[0].scope_spans) == 1
    return list(request.resource_spans[0].scope_spans[0].spans)


def split(graph, bound: int, compress: bool = True, cap: int = 1048576):
    return codec.encode_otlp_requests(
        graph, limits=Limits(max_otlp_request_bytes=bound, max_otlp_attribute_bytes=cap), compress=compress
    )


def reference(graph, bound: int, compress: bool = True, cap: int = 1048576):
    request = ts.ExportTraceServiceRequest.FromString(
        codec.encode_otlp_traces(graph, limits=Limits(max_otlp_attribute_bytes=cap))
    )
    return otlp_oracle.split(request, bound, compress)


def opened(result, compress: bool):
    """Bodies decompressed: deflate encoders differ in their bytes, not in what they carry."""
    bodies, dropped = result
    return [unpack(b, compress) for b in bodies], dropped


# ---------------------------------------------------------------- gzip framing


def test_gzip_framing_and_the_uncompressed_form():
    graph = sample_envelope(spans=5)
    plain = codec.encode_otlp_traces(graph)
    (body,), dropped = split(graph, 4194304, compress=True)
    assert dropped == 0
    assert body[:10] == GZIP_HEADER
    assert gzip.decompress(body) == plain
    assert len(body) < len(plain) // 2
    assert split(graph, 4194304, compress=False) == ([plain], 0)


def test_with_compression_the_uncompressed_encoding_must_fit_too():
    graph = envelope_of([b"prompt " * 200, b"answer " * 300])
    plain = codec.encode_otlp_traces(graph)
    assert opened(split(graph, len(plain)), True) == ([plain], 0)
    bodies, dropped = split(graph, len(plain) - 1)
    assert dropped == 0 and [len(spans_in(b, True)) for b in bodies] == [1, 1]


# ---------------------------------------------------------------- the planning rule


def test_a_body_of_exactly_the_bound_fits():
    graph = envelope_of([b"x" * 100] * 5)
    plain = codec.encode_otlp_traces(graph)
    assert split(graph, len(plain), compress=False) == ([plain], 0)
    bodies, dropped = split(graph, len(plain) - 1, compress=False)
    assert len(bodies) == 2 and dropped == 0


def test_ten_equal_spans_at_two_and_a_half_times_the_bound():
    graph = envelope_of([b"p" * 10_000] * 10)
    size = len(codec.encode_otlp_traces(graph))
    overhead = len(codec.encode_otlp_traces(make_envelope(spans=[span_with(0)])))  # resource, scope, one bare span
    bound = int(size / 2.5) + overhead  # ceil(size / bound) is still 3, and runs of 4 fit
    assert -(-size // bound) == 3
    bodies, dropped = split(graph, bound, compress=False)
    assert dropped == 0
    assert [len(spans_in(b, False)) for b in bodies] == [4, 4, 2]


def test_runs_that_still_do_not_fit_are_cut_again():
    graph = envelope_of([b"p" * 10_000] * 10)
    size = len(codec.encode_otlp_traces(graph))
    bodies, dropped = split(graph, int(size / 2.5), compress=False)  # runs of 4 are just over
    assert [len(spans_in(b, False)) for b in bodies] == [2, 2, 2, 2, 2]
    assert (bodies, dropped) == reference(graph, int(size / 2.5), compress=False)


def test_two_spans_slightly_over_go_one_each():
    graph = envelope_of([b"a" * 1000, b"b" * 1000])
    size = len(codec.encode_otlp_traces(graph))
    bodies, dropped = split(graph, size - 1, compress=False)
    assert dropped == 0 and [len(spans_in(b, False)) for b in bodies] == [1, 1]


def test_a_span_too_big_alone_loses_its_payload():
    graph = make_envelope(spans=[span_with(0, b"in" * 5000, b"\x00out" * 3000), span_with(1, b"small")])
    bodies, dropped = split(graph, 2000, compress=False)
    assert dropped == 0
    first, second = (spans_in(b, False) for b in bodies)
    keys = [kv.key for kv in first[0].attributes]
    assert keys == ["velmor.limitations"]
    assert [v.string_value for v in first[0].attributes[0].value.array_value.values] == ["otlp_attribute_truncated"]
    assert [kv.key for kv in second[0].attributes] == ["velmor.input_data"]


def test_a_span_that_does_not_fit_even_without_payload_is_dropped():
    big = span_with(1, b"payload" * 100, extra=[("note", "n" * 5000)])
    graph = make_envelope(spans=[span_with(0, b"ok"), big, span_with(2, b"ok")])
    bodies, dropped = split(graph, 3000, compress=False)
    assert dropped == 1
    assert [s.span_id for b in bodies for s in spans_in(b, False)] == [(0).to_bytes(8, "big"), (2).to_bytes(8, "big")]


def test_the_marker_is_not_repeated_when_a_capped_span_loses_its_payload():
    graph = make_envelope(spans=[span_with(0, b"p" * 3000, extra=[("long", "l" * 600)])])
    (body,), dropped = split(graph, 1000, compress=False, cap=500)
    (span,) = spans_in(body, False)
    marker = [kv for kv in span.attributes if kv.key == "velmor.limitations"]
    assert len(marker) == 1 and [v.string_value for v in marker[0].value.array_value.values] == [
        "otlp_attribute_truncated"
    ]
    assert [kv.key for kv in span.attributes] == ["long", "velmor.limitations"]


def test_tool_payloads_and_their_companions_are_dropped_too():
    graph = make_envelope(spans=[span_with(0, b"\x00" * 3000, b"\x01" * 3000, gen_ai=GenAi(operation="execute_tool"))])
    plain_keys = [kv.key for kv in spans_in(codec.encode_otlp_traces(graph), False)[0].attributes]
    assert "gen_ai.tool.call.arguments.encoding" in plain_keys
    (body,), dropped = split(graph, 1000, compress=False)
    assert [kv.key for kv in spans_in(body, False)[0].attributes] == ["gen_ai.operation.name", "velmor.limitations"]


def test_the_uncompressed_size_is_bounded_too():
    graph = envelope_of([b"a" * 20_000, b"b" * 20_000])
    assert len(otlp_oracle.gzip6(codec.encode_otlp_traces(graph))) < 1000
    bodies, dropped = split(graph, 30_000, compress=True)
    assert dropped == 0 and [len(spans_in(b, True)) for b in bodies] == [1, 1]


def test_a_bound_of_zero_drops_everything():
    graph = envelope_of([b"x", b"", b"y" * 100])
    assert split(graph, 0) == ([], 3)
    assert split(graph, 0, compress=False) == ([], 3)


def test_pii_off_ignores_unknown_categories():
    graph = envelope_of([b"x"])
    assert codec.encode_otlp_requests(graph, "off", ["nope"]) == codec.encode_otlp_requests(graph)


# Unmasked spans are written straight from the envelope; masked ones go
# through the OTLP messages. With every category left out masking changes
# nothing, so both must give the same bytes, whatever the attributes hold.
ALL_PII_CATEGORIES = (
    "email",
    "phone_number",
    "credit_card",
    "us_ssn",
    "ip_address",
    "us_bank_routing",
    "iban",
    "secret",
)
ATTRIBUTE_KEYS = st.sampled_from(
    [
        "user.id",
        "",
        "velmor.limitations",
        "velmor.input_data",
        "velmor.input_data.encoding",
        "velmor.output_data.encoding",
        "note.encoding",
        "gen_ai.operation.name",
        "gen_ai.request.model",
    ]
)
ATTRIBUTE_VALUES = st.one_of(
    st.text(max_size=30),
    st.sampled_from(["chat", "execute_tool", "otlp_attribute_truncated"]),
    st.booleans(),
    st.integers(-(2**63), 2**63 - 1),
    st.floats(allow_nan=False),
)
PAYLOADS = st.one_of(st.binary(max_size=120), st.text(max_size=80).map(str.encode))


@st.composite
def hostile_exports(draw):
    pairs = st.lists(st.tuples(ATTRIBUTE_KEYS, ATTRIBUTE_VALUES), max_size=4)
    spans = [
        span_with(
            i,
            draw(PAYLOADS),
            draw(PAYLOADS),
            extra=draw(pairs),
            events=[SpanEvent("e", i, draw(pairs))],
            capture_integrity=CaptureIntegrity(
                limitations=draw(
                    st.lists(st.sampled_from(["otlp_attribute_truncated", "body_cap_exceeded"]), max_size=2)
                )
            )
            if draw(st.booleans())
            else None,
        )
        for i in range(draw(st.integers(1, 5)))
    ]
    limits = Limits(
        max_otlp_attribute_bytes=draw(st.sampled_from([0, 3, 8, 10, 24, 40, 1 << 20])),
        max_otlp_request_bytes=draw(st.integers(0, 1500)),
    )
    return make_envelope(spans=spans), limits, draw(st.booleans())


@settings(max_examples=120, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(hostile_exports())
def test_unmasked_export_is_the_masked_one_with_nothing_to_mask(export):
    env, limits, compress = export
    nothing = ("mask", ALL_PII_CATEGORIES)
    assert codec.encode_otlp_traces(env, limits=limits) == codec.encode_otlp_traces(env, *nothing, limits=limits)
    assert codec.encode_otlp_requests(env, limits=limits, compress=compress) == codec.encode_otlp_requests(
        env, *nothing, limits=limits, compress=compress
    )


@pytest.mark.parametrize("compress", [True, False])
@pytest.mark.parametrize("bound", [0, 500, 1500, 4000, 20_000, 100_000, 4194304])
def test_realistic_export_matches_the_reference_splitter(bound, compress):
    graph = sample_envelope(spans=60, snapshots=0, seed=bound)
    rng = random.Random(bound)
    for span in graph.spans:
        span.output_data = rng.choice([b"", rng.randbytes(rng.randrange(3000)), b"text " * rng.randrange(800)])
    assert opened(split(graph, bound, compress), compress) == opened(reference(graph, bound, compress), compress)


# ---------------------------------------------------------------- invariants


@st.composite
def exports(draw):
    rng = random.Random(draw(st.integers(0, 2**32)))
    spans = []
    for i in range(draw(st.integers(0, 24))):
        kind = draw(st.sampled_from(["none", "text", "binary", "repetitive"]))
        size = draw(st.integers(0, 6000))
        payload = {
            "none": b"",
            "text": bytes(rng.choice(b"abcdefghij \n") for _ in range(size)),
            "binary": rng.randbytes(size),
            "repetitive": b"ab" * (size // 2),
        }[kind]
        extra = [("pad", "x" * draw(st.integers(0, 3000)))] if draw(st.booleans()) else []
        spans.append(span_with(i, payload, payload[: size // 3], extra=extra))
    bound = draw(st.integers(0, 25_000))
    cap = draw(st.sampled_from([1048576, 4096, 700, 0]))
    return make_envelope(spans=spans), bound, draw(st.booleans()), cap


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(exports())
def test_splitting_invariants(export):
    graph, bound, compress, cap = export
    bodies, dropped = split(graph, bound, compress, cap)
    whole = (
        {
            s.span_id: s
            for s in spans_in(codec.encode_otlp_traces(graph, limits=Limits(max_otlp_attribute_bytes=cap)), False)
        }
        if graph.spans
        else {}
    )
    ids = [s.context.span_id.value for s in graph.spans]

    emitted = []
    for body in bodies:
        assert len(body) <= bound
        assert len(unpack(body, compress)) <= bound
        spans = spans_in(body, compress)
        assert spans
        for span in spans:
            original = whole[span.span_id]
            if span != original:
                # payloads go only from spans that had to stand alone
                assert len(spans) == 1
                kept = [kv for kv in original.attributes if kv.key not in PAYLOAD_KEYS]
                assert len(kept) < len(original.attributes)
                assert [kv.key for kv in span.attributes if kv.key != "velmor.limitations"] == [
                    kv.key for kv in kept if kv.key != "velmor.limitations"
                ]
                assert any(
                    v.string_value == "otlp_attribute_truncated"
                    for kv in span.attributes
                    if kv.key == "velmor.limitations"
                    for v in kv.value.array_value.values
                )
            emitted.append(span.span_id)

    assert len(emitted) + dropped == len(ids)
    assert emitted == [i for i in ids if i in set(emitted)]  # order kept
    if not compress:
        # with compression, tiny bodies that gzip makes larger can straddle
        # the bound differently from one deflate encoder to another
        assert (bodies, dropped) == reference(graph, bound, compress, cap)


# ---------------------------------------------------------------- a real receiver


class Receiver(http.server.ThreadingHTTPServer):
    """An OTLP/HTTP trace endpoint: protobuf bodies, gzip honoured, 413 above `limit` bytes."""

    def __init__(self, limit: int):
        super().__init__(("127.0.0.1", 0), ReceiverHandler)
        self.limit = limit
        self.spans: list[tr.Span] = []
        self.statuses: list[int] = []
        self.lock = threading.Lock()


class ReceiverHandler(http.server.BaseHTTPRequestHandler):
    server: Receiver

    def do_POST(self):  # noqa: N802 (http.server's naming)
        length = int(self.headers["Content-Length"])
        body = self.rfile.read(length)
        status = 200
        if self.path != "/v1/traces" or self.headers["Content-Type"] != "application/x-protobuf":
            status = 400
        elif length > self.server.limit:
            status = 413
        else:
            if self.headers.get("Content-Encoding") == "gzip":
                body = gzip.decompress(body)
            if len(body) > self.server.limit:
                status = 413
            else:
                request = ts.ExportTraceServiceRequest.FromString(body)
                with self.server.lock:
                    for rs in request.resource_spans:
                        for ss in rs.scope_spans:
                            self.server.spans.extend(ss.spans)
        with self.server.lock:
            self.server.statuses.append(status)
        answer = ts.ExportTraceServiceResponse().SerializeToString()
        self.send_response(status)
        self.send_header("Content-Type", "application/x-protobuf")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


@pytest.fixture
def receiver():
    server = Receiver(limit=65536)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()
    thread.join(timeout=10)


def post(server: Receiver, body: bytes, compress: bool) -> int:
    connection = http.client.HTTPConnection("127.0.0.1", server.server_address[1], timeout=10)
    headers = {"Content-Type": "application/x-protobuf"}
    if compress:
        headers["Content-Encoding"] = "gzip"
    try:
        connection.request("POST", "/v1/traces", body=body, headers=headers)
        response = connection.getresponse()
        response.read()
        return response.status
    finally:
        connection.close()


@pytest.mark.parametrize("compress", [True, False])
def test_every_body_is_accepted_by_a_receiver_and_every_span_arrives(receiver, compress):
    graph = sample_envelope(spans=300, snapshots=0, seed=11)
    rng = random.Random(5)
    for span in graph.spans:
        span.input_data = rng.choice([b"", rng.randbytes(rng.randrange(12_000)), b"prompt text " * rng.randrange(3000)])
    limits = Limits(max_otlp_request_bytes=receiver.limit, max_otlp_attribute_bytes=16_384)

    # the whole export in one request is what the receiver refuses
    assert post(receiver, codec.encode_otlp_traces(graph, limits=limits), compress=False) == 413
    receiver.statuses.clear()

    bodies, dropped = codec.encode_otlp_requests(graph, limits=limits, compress=compress)
    assert dropped == 0 and len(bodies) > 1
    for body in bodies:
        assert post(receiver, body, compress) == 200
    assert receiver.statuses == [200] * len(bodies)
    assert [s.span_id for s in receiver.spans] == [s.context.span_id.value for s in graph.spans]
    expected = spans_in(codec.encode_otlp_traces(graph, limits=limits), False)
    assert receiver.spans == expected
