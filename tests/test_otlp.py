"""encode_otlp_traces and decode_otlp_traces against opentelemetry-proto.

Every body we emit must parse with the published messages and equal, byte for
byte, the serialization of the same envelope mapped, capped and stripped by
the independent reference in otlp_oracle. Explicit cases pin the mapping rules
themselves, so a misreading shared by both sides would still show.
"""

from __future__ import annotations

import base64
import dataclasses
import gzip
import inspect
import math
import random
import threading

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from opentelemetry.proto.collector.trace.v1 import trace_service_pb2 as ts
from opentelemetry.proto.common.v1 import common_pb2 as cm
from opentelemetry.proto.trace.v1 import trace_pb2 as tr

import otlp_oracle
from envelope_graph import make_envelope, make_header, make_resource, make_snapshot, make_span, sample_envelope
from velmor_sdk import _velmor_native
from velmor_sdk.model import (
    CaptureIntegrity,
    Correlation,
    Envelope,
    GenAi,
    HttpInfo,
    Id,
    Protocol,
    SpanContext,
    SpanEvent,
    SpanLink,
    SseInfo,
    Transport,
)

codec = _velmor_native.codec
Limits = _velmor_native.Limits


def one_span(**changes) -> Envelope:
    return make_envelope(spans=[make_span(context=SpanContext(Id(b"\x01" * 16), Id(b"\x02" * 8)), **changes)])


def parse(body: bytes) -> ts.ExportTraceServiceRequest:
    return ts.ExportTraceServiceRequest.FromString(body)


def only_span(body: bytes) -> tr.Span:
    request = parse(body)
    assert len(request.resource_spans) == 1 and len(request.resource_spans[0].scope_spans) == 1
    (span,) = request.resource_spans[0].scope_spans[0].spans
    return span


def value(v: cm.AnyValue):
    which = v.WhichOneof("value")
    if which == "array_value":
        return [value(e) for e in v.array_value.values]
    return None if which is None else getattr(v, which)


def attrs(kvs) -> list[tuple[str, object]]:
    return [(kv.key, value(kv.value)) for kv in kvs]


def span_attrs(envelope: Envelope, **limits) -> list[tuple[str, object]]:
    return attrs(only_span(codec.encode_otlp_traces(envelope, limits=Limits(**limits))).attributes)


# ---------------------------------------------------------------- against the reference


@pytest.mark.parametrize("cap", [1048576, 64, 10, 8, 7, 3, 0])
def test_realistic_export_matches_the_reference_byte_for_byte(cap):
    graph = sample_envelope(spans=24, snapshots=2, seed=cap)
    expected = otlp_oracle.export_request(graph, cap).SerializeToString()
    assert codec.encode_otlp_traces(graph, limits=Limits(max_otlp_attribute_bytes=cap)) == expected


def random_payload(rng: random.Random) -> bytes:
    kind = rng.randrange(5)
    size = rng.choice([0, 1, 5, 17, 300, 5000])
    if kind == 0:
        return rng.randbytes(size)
    if kind == 1:
        return "".join(rng.choice("aé€😀\n\t ") for _ in range(size)).encode()
    if kind == 2:
        return bytes(rng.choice(b"abc\x00\x1f\x7f") for _ in range(size))
    if kind == 3:
        return "é".encode() * size + b"\xff"
    return b"x" * size


@pytest.mark.parametrize("seed", range(12))
def test_random_payloads_and_caps_match_the_reference(seed):
    rng = random.Random(seed)
    graph = sample_envelope(spans=6, snapshots=0, seed=seed)
    for span in graph.spans:
        span.input_data = random_payload(rng)
        span.output_data = random_payload(rng)
        span.extra.append(("note", "".join(rng.choice("ab€😀") for _ in range(rng.randrange(40)))))
    cap = rng.choice([0, 1, 2, 3, 4, 5, 8, 9, 13, 64, 1000])
    expected = otlp_oracle.export_request(graph, cap).SerializeToString()
    assert codec.encode_otlp_traces(graph, limits=Limits(max_otlp_attribute_bytes=cap)) == expected


# ---------------------------------------------------------------- resource and scope


def resource_attrs(body: bytes) -> list[tuple[str, object]]:
    return attrs(parse(body).resource_spans[0].resource.attributes)


def test_resource_and_scope():
    body = codec.encode_otlp_traces(one_span())
    request = parse(body)
    assert resource_attrs(body) == [
        ("service.name", "checkout"),
        ("telemetry.sdk.name", "velmor"),
        ("telemetry.sdk.version", "0.1.0"),
        ("telemetry.sdk.language", "python"),
        ("service.version", "2026.12.1"),
        ("deployment.environment.name", "prod"),
    ]
    scope_spans = request.resource_spans[0].scope_spans[0]
    assert scope_spans.scope.name == "velmor.python" and scope_spans.scope.version == "0.1.0"
    assert not scope_spans.scope.attributes and scope_spans.schema_url == ""
    assert request.resource_spans[0].schema_url == ""


@pytest.mark.parametrize(
    "header, expected",
    [
        (make_header(resource=None), [("service.name", "unknown_service:python")]),
        (make_header(resource=make_resource("", "", "")), [("service.name", "unknown_service:python")]),
        (
            make_header(resource=make_resource("svc", "", "staging")),
            [("service.name", "svc"), ("deployment.environment.name", "staging")],
        ),
    ],
)
def test_resource_fallbacks(header, expected):
    graph = one_span()
    graph.header = header
    got = resource_attrs(codec.encode_otlp_traces(graph))
    assert got[0] == expected[0]
    assert got[1:4] == [
        ("telemetry.sdk.name", "velmor"),
        ("telemetry.sdk.version", "0.1.0"),
        ("telemetry.sdk.language", "python"),
    ]
    assert got[4:] == expected[1:]


def test_empty_sdk_version_is_still_emitted():
    graph = one_span()
    graph.header.sdk.version = ""
    request = parse(codec.encode_otlp_traces(graph))
    assert ("telemetry.sdk.version", "") in attrs(request.resource_spans[0].resource.attributes)
    assert request.resource_spans[0].scope_spans[0].scope.version == ""


def test_envelope_without_spans_gives_an_empty_request():
    graph = make_envelope(spans=[], state_snapshots=[make_snapshot(Id(b"t"), Id(b"s"))])
    assert codec.encode_otlp_traces(graph) == b""
    assert codec.encode_otlp_requests(graph) == ([], 0)
    assert codec.decode_otlp_traces(codec.encode_otlp_traces(graph)) == {"resource_spans": []}


def test_snapshots_are_never_read():
    class NoSnapshots:
        spans: list = []
        header = make_header()

        @property
        def state_snapshots(self):
            raise AssertionError("read")

    assert codec.encode_otlp_traces(NoSnapshots()) == b""


# ---------------------------------------------------------------- span fields


@pytest.mark.parametrize(
    "kind, expected", [("internal", 1), ("client", 3), ("server", 2), ("producer", 4), ("consumer", 5), ("bogus", 0)]
)
def test_span_kind_maps_by_name(kind, expected):
    assert (
        only_span(codec.encode_otlp_traces(one_span(kind=dataclasses.make_dataclass("K", ["value"])(kind)))).kind
        == expected
    )


def test_span_fields_are_copied():
    graph = one_span(
        name="step",
        start_time_ns=2**64 - 1,
        end_time_ns=5,
        parent_span_id=Id(b"\x09" * 3),
        status=dataclasses.make_dataclass("S", ["value"])("error"),
        status_message="boom",
        workflow_name="not exported",
    )
    span = only_span(codec.encode_otlp_traces(graph))
    assert (span.trace_id, span.span_id, span.parent_span_id) == (b"\x01" * 16, b"\x02" * 8, b"\x09" * 3)
    assert (span.name, span.start_time_unix_nano, span.end_time_unix_nano) == ("step", 2**64 - 1, 5)
    assert (span.status.code, span.status.message) == (2, "boom")
    assert span.trace_state == "" and span.flags == 0 and span.dropped_attributes_count == 0
    assert span.attributes == []


def test_status_is_always_present():
    span = only_span(codec.encode_otlp_traces(one_span()))
    assert span.HasField("status") and span.status.code == 0


def gen_ai_span(operation, request_model=None, response_model=None, extra=()):
    return one_span(
        name="envelope name",
        extra=list(extra),
        gen_ai=GenAi(operation=operation, request_model=request_model, response_model=response_model),
    )


@pytest.mark.parametrize(
    "span, name",
    [
        (gen_ai_span("chat", "gpt-4o"), "chat gpt-4o"),
        (gen_ai_span("Chat", "m"), "Chat m"),
        (gen_ai_span("CHAT", None, "m2"), "CHAT m2"),
        (gen_ai_span("chat", "", "m"), "chat m"),
        (gen_ai_span("text_completion", "davinci"), "text_completion davinci"),
        (gen_ai_span("generate_content", "gemini"), "generate_content gemini"),
        (gen_ai_span("embeddings"), "envelope name"),
        (gen_ai_span("execute_tool", "m"), "envelope name"),
        (gen_ai_span("invoke_agent", "m"), "envelope name"),
        (gen_ai_span("unheard_of", "m"), "envelope name"),
        (gen_ai_span("", "m"), "envelope name"),
        # only the first occurrence of each key counts
        (gen_ai_span("chat", "m", extra=[("gen_ai.operation.name", 5)]), "envelope name"),
        (gen_ai_span("chat", "late", extra=[("gen_ai.request.model", 7), ("gen_ai.response.model", "r")]), "chat r"),
    ],
)
def test_span_name_rule(span, name):
    assert only_span(codec.encode_otlp_traces(span)).name == name


@pytest.mark.parametrize(
    "operation, keys",
    [
        ("execute_tool", ("gen_ai.tool.call.arguments", "gen_ai.tool.call.result")),
        ("Execute_Tool", ("velmor.input_data", "velmor.output_data")),
        ("chat", ("velmor.input_data", "velmor.output_data")),
    ],
)
def test_payload_keys(operation, keys):
    graph = one_span(gen_ai=GenAi(operation=operation), input_data=b"in", output_data=b"out")
    assert span_attrs(graph)[-2:] == [(keys[0], "in"), (keys[1], "out")]


def test_attribute_order_with_every_row():
    graph = one_span(
        extra=[("server.address", "from extra")],
        server_address="api.example.com",
        server_port=-7,
        transport=Transport(
            protocol=Protocol.SSE,
            http=HttpInfo("POST", "https://h/v1/chat?key=secret#frag", 200),
            sse=SseInfo("message"),
        ),
        input_data=b"req",
        output_data=b"resp",
        correlation=Correlation(
            confidence=0.9, operation_id="op", request_id="rq", attempt_id="at", strategy="unit_alias"
        ),
        capture_integrity=CaptureIntegrity(
            limitations=["body_cap_exceeded", "unspecified"], truncated=True, redacted=True, dropped_chunk_count=3
        ),
        error_type="Timeout",
    )
    assert span_attrs(graph) == [
        ("server.address", "from extra"),
        ("server.address", "api.example.com"),
        ("server.port", -7),
        ("network.protocol.name", "http"),
        ("velmor.transport.protocol", "sse"),
        ("http.request.method", "POST"),
        ("http.response.status_code", 200),
        ("url.full", "https://h/v1/chat"),
        ("velmor.input_data", "req"),
        ("velmor.output_data", "resp"),
        ("velmor.parent_source", "unit_alias"),
        ("velmor.parent_confidence", 0.9),
        ("velmor.correlation.request_id", "rq"),
        ("velmor.correlation.operation_id", "op"),
        ("velmor.correlation.attempt_id", "at"),
        ("velmor.limitations", ["body_cap_exceeded", ""]),
        ("velmor.capture.request_headers", True),
        ("velmor.capture.request_body", True),
        ("velmor.capture.response_headers", True),
        ("velmor.capture.response_body", True),
        ("velmor.capture.truncated", True),
        ("velmor.capture.redacted", True),
        ("velmor.capture.dropped_chunks", 3),
        ("error.type", "Timeout"),
    ]


@pytest.mark.parametrize(
    "transport, expected",
    [
        (Transport(protocol=Protocol.HTTP), [("network.protocol.name", "http")]),
        (Transport(protocol="nonsense"), [("network.protocol.name", "")]),
        (
            Transport(protocol=Protocol.GRPC, http=HttpInfo("", "?only=query", 0)),
            [("network.protocol.name", "grpc"), ("http.request.method", ""), ("http.response.status_code", 0)],
        ),
        (
            Transport(protocol=Protocol.HTTP, http=HttpInfo("GET", "/path#frag?x", 404)),
            [
                ("network.protocol.name", "http"),
                ("http.request.method", "GET"),
                ("http.response.status_code", 404),
                ("url.full", "/path"),
            ],
        ),
    ],
)
def test_transport_rows(transport, expected):
    if isinstance(transport.protocol, str):
        transport.protocol = dataclasses.make_dataclass("P", ["value"])(transport.protocol)
    assert span_attrs(one_span(transport=transport)) == expected


def test_capture_integrity_all_false_still_emits_the_four_flags():
    integrity = CaptureIntegrity(
        limitations=[],
        request_headers_captured=False,
        request_body_captured=False,
        response_headers_captured=False,
        response_body_captured=False,
        dropped_chunk_count=-4,
    )
    assert span_attrs(one_span(capture_integrity=integrity)) == [
        ("velmor.capture.request_headers", False),
        ("velmor.capture.request_body", False),
        ("velmor.capture.response_headers", False),
        ("velmor.capture.response_body", False),
    ]


@pytest.mark.parametrize("confidence", [0.9, 0.1, 0.75, 1 / 3, 0.0, 1e-7])
def test_confidence_reads_as_the_short_decimal(confidence):
    got = dict(span_attrs(one_span(correlation=Correlation(confidence=confidence))))
    assert got["velmor.parent_confidence"] == otlp_oracle.shortest_double(confidence)
    if confidence in (0.9, 0.1, 0.75):
        assert got["velmor.parent_confidence"] == confidence


def test_events_and_links():
    graph = one_span(
        events=[SpanEvent("first", 11, [("k", "v"), ("n", 2)]), SpanEvent("second", 12)],
        links=[
            SpanLink(Id(b"\x0a" * 16), Id(b"\x0b" * 8), "handoff_from"),
            SpanLink(Id(b"\x0c"), Id(b"\x0d"), "unspecified"),
        ],
    )
    span = only_span(codec.encode_otlp_traces(graph))
    assert [(e.name, e.time_unix_nano, attrs(e.attributes)) for e in span.events] == [
        ("first", 11, [("k", "v"), ("n", 2)]),
        ("second", 12, []),
    ]
    assert [(l.trace_id, l.span_id, attrs(l.attributes), l.flags, l.trace_state) for l in span.links] == [
        (b"\x0a" * 16, b"\x0b" * 8, [("velmor.link.reason", "handoff_from")], 0, ""),
        (b"\x0c", b"\x0d", [], 0, ""),
    ]


# ---------------------------------------------------------------- caps and stripping


def test_string_cut_on_a_character_boundary_marks_the_span():
    text = "abcdefgh" + "é" + "wxyz"  # the ninth and tenth bytes are one character
    assert len(text.encode()) == 14
    got = span_attrs(one_span(extra=[("note", text)]), max_otlp_attribute_bytes=10)
    assert got == [("note", "abcdefghé"), ("velmor.limitations", ["otlp_attribute_truncated"])]
    got = span_attrs(one_span(extra=[("note", text)]), max_otlp_attribute_bytes=9)
    assert got[0] == ("note", "abcdefgh")


MARK = ("velmor.limitations", ["otlp_attribute_truncated"])
B64 = ("velmor.input_data.encoding", "base64")


@pytest.mark.parametrize(
    "payload, cap, expected",
    [
        (bytes(range(9)), 8, [("velmor.input_data", "AAECAwQF"), MARK, B64]),
        (bytes(range(7)), 8, [("velmor.input_data", "AAECAwQF"), MARK, B64]),
        (bytes(range(6)), 8, [("velmor.input_data", "AAECAwQF"), B64]),
        (b"abcdefgh", 8, [("velmor.input_data", "abcdefgh")]),
        (b"abcdefghi", 8, [("velmor.input_data", "abcdefgh"), MARK]),
        (b"\x00\x01\x02", 3, [("velmor.input_data", ""), MARK]),
        (b"line one\nline two", 100, [("velmor.input_data", "line one\nline two")]),
        (b"tab\tand\r\n", 100, [("velmor.input_data", "tab\tand\r\n")]),
        (b"del\x7f", 100, [("velmor.input_data", "del\x7f")]),
        (b"nul\x00", 100, [("velmor.input_data", "bnVsAA=="), B64]),
        (b"\xff\xfe", 100, [("velmor.input_data", "//4="), B64]),
        (b"\xed\xa0\x80", 100, [("velmor.input_data", "7aCA"), B64]),  # a surrogate is not UTF-8
        (b"abc\x00" + b"d" * 20, 8, [("velmor.input_data", "YWJjAGRk"), MARK, B64]),
        # binary only in its tail: the kept head travels as text
        (b"d" * 20 + b"\x00", 8, [("velmor.input_data", "dddddd"), MARK]),
        ("€".encode() * 3, 7, [("velmor.input_data", "€€"), MARK]),
        # longer values are checked 64 bytes at a time: a stray byte inside a block decides too
        (
            b"a" * 70 + b"\xff" + b"b" * 57,
            1000,
            [("velmor.input_data", base64.b64encode(b"a" * 70 + b"\xff" + b"b" * 57).decode()), B64],
        ),
        (
            b"a" * 70 + b"\x01" + b"b" * 57,
            1000,
            [("velmor.input_data", base64.b64encode(b"a" * 70 + b"\x01" + b"b" * 57).decode()), B64],
        ),
        (b"a" * 70 + "é".encode() + b"b" * 56, 1000, [("velmor.input_data", "a" * 70 + "é" + "b" * 56)]),
    ],
)
def test_bytes_values_become_text_or_base64(payload, cap, expected):
    assert span_attrs(one_span(input_data=payload), max_otlp_attribute_bytes=cap) == expected


def test_nine_binary_bytes_under_a_cap_of_eight():
    got = span_attrs(one_span(input_data=bytes(range(9))), max_otlp_attribute_bytes=8)
    assert got == [
        ("velmor.input_data", "AAECAwQF"),
        ("velmor.limitations", ["otlp_attribute_truncated"]),
        ("velmor.input_data.encoding", "base64"),
    ]


def test_stale_companions_are_replaced():
    graph = one_span(
        extra=[("velmor.input_data.encoding", "gzip"), ("velmor.output_data.encoding", "gzip")],
        input_data=b"\x00binary",
        output_data=b"text",
    )
    assert span_attrs(graph) == [
        ("velmor.input_data", "AGJpbmFyeQ=="),
        ("velmor.output_data", "text"),
        ("velmor.input_data.encoding", "base64"),
    ]


def test_event_cut_marks_the_span_not_the_event():
    graph = one_span(events=[SpanEvent("e", 1, [("long", "x" * 50)])])
    span = only_span(codec.encode_otlp_traces(graph, limits=Limits(max_otlp_attribute_bytes=16)))
    assert attrs(span.events[0].attributes) == [("long", "x" * 16)]
    assert attrs(span.attributes) == [("velmor.limitations", ["otlp_attribute_truncated"])]


def test_existing_limitations_gain_the_marker_once():
    graph = one_span(
        extra=[("a", "x" * 20), ("b", "y" * 20)], capture_integrity=CaptureIntegrity(limitations=["ws_no_close"])
    )
    got = dict(span_attrs(graph, max_otlp_attribute_bytes=12))
    assert got["velmor.limitations"] == ["ws_no_close", "otlp_attribute_truncated"]


def test_resource_values_are_not_capped():
    graph = one_span()
    graph.header.resource.service_name = "s" * 100
    body = codec.encode_otlp_traces(graph, limits=Limits(max_otlp_attribute_bytes=4))
    assert resource_attrs(body)[0] == ("service.name", "s" * 100)
    assert attrs(only_span(body).attributes) == []


def test_arrays_are_capped_element_by_element():
    graph = one_span(gen_ai=GenAi(operation="chat", stop_sequences=["short", "a much longer one"]))
    got = dict(span_attrs(graph, max_otlp_attribute_bytes=6))
    assert got["gen_ai.request.stop_sequences"] == ["short", "a much"]
    assert got["velmor.limitations"] == ["otlp_attribute_truncated"]


# ---------------------------------------------------------------- arguments and errors


def test_defaults_and_explicit_arguments_agree():
    graph = sample_envelope(spans=4)
    assert codec.encode_otlp_traces(graph) == codec.encode_otlp_traces(graph, "off", [], None)
    assert codec.encode_otlp_requests(graph) == codec.encode_otlp_requests(graph, "off", (), Limits(), True)


@pytest.mark.parametrize(
    "mode, text",
    [
        ("Mask", 'unsupported pii_mode "Mask" (expected "mask" or "off")'),
        ("MASK", 'unsupported pii_mode "MASK" (expected "mask" or "off")'),
        ("", 'unsupported pii_mode "" (expected "mask" or "off")'),
        ('a"b\\c\n\t\x1b', 'unsupported pii_mode "a\\"b\\\\c\\n\\t\\u{1b}" (expected "mask" or "off")'),
    ],
)
@pytest.mark.parametrize("encoder", [codec.encode_otlp_traces, codec.encode_otlp_requests])
def test_unsupported_pii_mode(encoder, mode, text):
    with pytest.raises(ValueError) as caught:
        encoder(one_span(), mode)
    assert str(caught.value) == text


def test_pii_mode_is_checked_only_after_the_conversion():
    with pytest.raises(AttributeError):
        codec.encode_otlp_traces(object(), "MASK")


def test_masking_comes_before_the_caps():
    # capped first, "alice.smith@example.com" would leave as "alice.smith@", which no longer reads as an address
    graph = one_span(extra=[("who", "alice.smith@example.com")], input_data=b"mail bob.jones@example.org please")
    got = dict(span_attrs_masked(graph, max_otlp_attribute_bytes=12))
    assert "alice" not in got["who"] and "bob" not in got["velmor.input_data"]
    assert got["velmor.redacted"] is True
    assert got["velmor.limitations"] == ["otlp_attribute_truncated"]


def span_attrs_masked(envelope: Envelope, **limits) -> list[tuple[str, object]]:
    return attrs(only_span(codec.encode_otlp_traces(envelope, "mask", limits=Limits(**limits))).attributes)


def test_pii_disabled():
    graph = one_span()
    for encoder in (codec.encode_otlp_traces, codec.encode_otlp_requests):
        assert encoder(graph, "off", ["no such category"]) == encoder(graph)
        with pytest.raises(TypeError, match="argument 'pii_disabled'"):
            encoder(graph, "off", "email")
        with pytest.raises(TypeError, match="argument 'pii_disabled'"):
            encoder(graph, "off", [1])
        with pytest.raises(ValueError):
            encoder(graph, "mask", ["no such category"])


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda g: codec.encode_otlp_traces(g, 1), "pii_mode"),
        (lambda g: codec.encode_otlp_traces(g, limits={}), "limits"),
        (lambda g: codec.encode_otlp_requests(g, compress=1), "compress"),
        (lambda g: codec.encode_otlp_requests(g, limits=5), "limits"),
    ],
)
def test_argument_types(call, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        call(one_span())


class ReadRecorder:
    """An envelope that records every attribute read and has none."""

    def __init__(self):
        self.reads = []

    def __getattr__(self, name):
        self.reads.append(name)
        raise AttributeError(name)


@pytest.mark.parametrize(
    "encode, kwargs, name",
    [
        (codec.encode_envelope_py, {"limits": 5}, "limits"),
        (codec.encode_envelope_py, {"pii_disabled": "email"}, "pii_disabled"),
        (codec.encode_otlp_traces, {"pii_mode": b"off"}, "pii_mode"),
        (codec.encode_otlp_requests, {"compress": 1}, "compress"),
        (codec.encode_otlp_requests, {"limits": {}, "compress": 1}, "limits"),
    ],
)
def test_arguments_are_checked_before_the_envelope_is_read(encode, kwargs, name):
    envelope = ReadRecorder()
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        encode(envelope, **kwargs)
    assert envelope.reads == []


def test_graph_errors_propagate():
    with pytest.raises(TypeError):
        codec.encode_otlp_requests(one_span(input_data="not bytes"))
    with pytest.raises(AttributeError):
        codec.encode_otlp_requests(object())


def test_signatures_and_documentation():
    assert (
        str(inspect.signature(codec.encode_otlp_traces))
        == "(envelope, pii_mode='off', pii_disabled=Ellipsis, limits=None)"
    )
    assert str(inspect.signature(codec.encode_otlp_requests)) == (
        "(envelope, pii_mode='off', pii_disabled=Ellipsis, limits=None, compress=True)"
    )
    assert str(inspect.signature(codec.decode_otlp_traces)) == "(data)"
    assert codec.encode_otlp_traces.__doc__ is None
    assert codec.decode_otlp_traces.__doc__ is None
    assert codec.encode_otlp_requests.__doc__ == (
        "Envelope → `(request bodies, spans dropped)` — the export path's encoder.\n\n"
        "Several bodies rather than one because an OTLP request is rejected WHOLE: a\n"
        "batch over the receiver's limit loses every span in it, including the small\n"
        "ones. `max_otlp_request_bytes` decides where the boundary is and the core\n"
        "measures the FINAL body against it, compression included, because that is\n"
        "the number the receiver measures.\n\n"
        "The second half of the return value is a count of spans that could not be\n"
        "made to fit even alone, after their payload was dropped. It exists because\n"
        "the core has no channel to a user: a loss reported nowhere is the silent\n"
        "kind, and the caller is the only one who can say it out loud."
    )


def test_threads_encoding_at_once_agree():
    graph = sample_envelope(spans=200, seed=3)
    for span in graph.spans:
        span.input_data = random.Random(span.start_time_ns).randbytes(3000)
    expected = codec.encode_otlp_requests(graph, limits=Limits(max_otlp_request_bytes=50_000))
    results = [None] * 6

    def work(i):
        results[i] = codec.encode_otlp_requests(graph, limits=Limits(max_otlp_request_bytes=50_000))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(results))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r == expected for r in results)


# ---------------------------------------------------------------- decode


def reference_dict(request: ts.ExportTraceServiceRequest) -> dict:
    """The dictionary form, written from the decoding rules over protobuf's own parse."""

    def val(v):
        which = v.WhichOneof("value")
        if which == "array_value":
            return [val(e) for e in v.array_value.values]
        if which in (None, "kvlist_value"):
            return None
        return getattr(v, which)

    def attributes(kvs):
        out = {}
        for kv in kvs:
            out[kv.key] = val(kv.value) if kv.HasField("value") else None
        return out

    def span(s):
        return {
            "name": s.name,
            "trace_id": s.trace_id.hex(),
            "span_id": s.span_id.hex(),
            "parent_span_id": s.parent_span_id.hex(),
            "trace_state": s.trace_state,
            "kind": s.kind,
            "start_time_unix_nano": s.start_time_unix_nano,
            "end_time_unix_nano": s.end_time_unix_nano,
            "dropped_attributes_count": s.dropped_attributes_count,
            "dropped_events_count": s.dropped_events_count,
            "dropped_links_count": s.dropped_links_count,
            "status": {"code": s.status.code, "message": s.status.message} if s.HasField("status") else {},
            "attributes": attributes(s.attributes),
            "events": [
                {"name": e.name, "time_unix_nano": e.time_unix_nano, "attributes": attributes(e.attributes)}
                for e in s.events
            ],
            "links": [
                {"trace_id": l.trace_id.hex(), "span_id": l.span_id.hex(), "attributes": attributes(l.attributes)}
                for l in s.links
            ],
        }

    return {
        "resource_spans": [
            {
                "resource": {
                    "attributes": attributes(r.resource.attributes),
                    "dropped_attributes_count": r.resource.dropped_attributes_count,
                }
                if r.HasField("resource")
                else {},
                "scope_spans": [
                    {
                        "scope": {
                            "name": s.scope.name,
                            "version": s.scope.version,
                            "attributes": attributes(s.scope.attributes),
                            "dropped_attributes_count": s.scope.dropped_attributes_count,
                        }
                        if s.HasField("scope")
                        else {},
                        "spans": [span(x) for x in s.spans],
                    }
                    for s in r.scope_spans
                ],
            }
            for r in request.resource_spans
        ]
    }


def random_value(rng: random.Random, depth: int = 0) -> cm.AnyValue:
    choice = rng.randrange(9 if depth < 3 else 6)
    if choice == 0:
        return cm.AnyValue(string_value=rng.choice(["", "x", "é€😀", "a" * 40]))
    if choice == 1:
        return cm.AnyValue(bool_value=rng.random() < 0.5)
    if choice == 2:
        return cm.AnyValue(int_value=rng.choice([0, -1, 2**63 - 1, -(2**63), 42]))
    if choice == 3:
        return cm.AnyValue(double_value=rng.choice([0.0, -2.5, 1e300, float("inf")]))
    if choice == 4:
        return cm.AnyValue(bytes_value=rng.randbytes(rng.randrange(5)))
    if choice == 5:
        return cm.AnyValue()
    if choice in (6, 7):
        v = cm.AnyValue()
        v.array_value.SetInParent()
        v.array_value.values.extend(random_value(rng, depth + 1) for _ in range(rng.randrange(4)))
        return v
    v = cm.AnyValue()
    v.kvlist_value.SetInParent()
    v.kvlist_value.values.extend(random_kvs(rng, depth + 1))
    return v


def random_kvs(rng: random.Random, depth: int = 0) -> list[cm.KeyValue]:
    out = []
    for _ in range(rng.randrange(5)):
        kv = cm.KeyValue(key=rng.choice(["a", "b", "dup", "é"]))
        if rng.random() < 0.85:
            kv.value.CopyFrom(random_value(rng, depth))
        out.append(kv)
    return out


def random_request(rng: random.Random) -> ts.ExportTraceServiceRequest:
    request = ts.ExportTraceServiceRequest()
    for _ in range(rng.randrange(3)):
        r = request.resource_spans.add(schema_url=rng.choice(["", "https://schema"]))
        if rng.random() < 0.7:
            r.resource.SetInParent()
            r.resource.attributes.extend(random_kvs(rng))
            r.resource.dropped_attributes_count = rng.randrange(3)
        for _ in range(rng.randrange(3)):
            s = r.scope_spans.add()
            if rng.random() < 0.7:
                s.scope.SetInParent()
                s.scope.name, s.scope.version = rng.choice([("", ""), ("lib", "1.2")])
                s.scope.attributes.extend(random_kvs(rng))
            for _ in range(rng.randrange(4)):
                span = s.spans.add(
                    trace_id=rng.randbytes(rng.choice([0, 16, 3])),
                    span_id=rng.randbytes(8),
                    parent_span_id=rng.randbytes(rng.choice([0, 8])),
                    trace_state=rng.choice(["", "k=v"]),
                    name=rng.choice(["", "op", "名前"]),
                    kind=rng.randrange(7),
                    start_time_unix_nano=rng.randrange(2**64),
                    end_time_unix_nano=rng.randrange(2**64),
                    dropped_attributes_count=rng.randrange(2**32),
                    dropped_events_count=rng.randrange(3),
                    dropped_links_count=rng.randrange(3),
                    flags=rng.randrange(2**32),
                )
                span.attributes.extend(random_kvs(rng))
                if rng.random() < 0.6:
                    span.status.SetInParent()
                    span.status.code = rng.randrange(3)
                    span.status.message = rng.choice(["", "bad"])
                for _ in range(rng.randrange(3)):
                    span.events.add(
                        name="e", time_unix_nano=rng.randrange(2**64), dropped_attributes_count=1
                    ).attributes.extend(random_kvs(rng))
                for _ in range(rng.randrange(3)):
                    span.links.add(
                        trace_id=rng.randbytes(16), span_id=rng.randbytes(8), trace_state="x", flags=3
                    ).attributes.extend(random_kvs(rng))
    return request


@pytest.mark.parametrize("seed", range(40))
def test_decode_reads_bodies_built_by_opentelemetry_proto(seed):
    request = random_request(random.Random(seed))
    assert codec.decode_otlp_traces(request.SerializeToString()) == reference_dict(request)


def test_decode_of_our_own_body():
    graph = sample_envelope(spans=1)
    decoded = codec.decode_otlp_traces(codec.encode_otlp_traces(graph))
    (rs,) = decoded["resource_spans"]
    (ss,) = rs["scope_spans"]
    assert ss["scope"]["name"] == "velmor.python"
    assert rs["resource"]["attributes"]["service.name"] == "checkout"
    assert ss["spans"][0]["trace_id"] == graph.spans[0].context.trace_id.value.hex()
    assert list(ss["spans"][0]) == [
        "name", "trace_id", "span_id", "parent_span_id", "trace_state", "kind", "start_time_unix_nano",
        "end_time_unix_nano", "dropped_attributes_count", "dropped_events_count", "dropped_links_count",
        "status", "attributes", "events", "links",
    ]  # fmt: skip
    assert decoded == reference_dict(parse(codec.encode_otlp_traces(graph)))


def test_decode_value_rules():
    request = ts.ExportTraceServiceRequest()
    span = request.resource_spans.add().scope_spans.add().spans.add(name="s")
    nested = cm.AnyValue()
    nested.kvlist_value.values.add(key="inner", value=cm.AnyValue(string_value="x"))
    array = cm.AnyValue()
    array.array_value.values.extend([cm.AnyValue(int_value=1), nested, cm.AnyValue()])
    span.attributes.extend(
        [
            cm.KeyValue(key="dup", value=cm.AnyValue(string_value="first")),
            cm.KeyValue(key="kv", value=nested),
            cm.KeyValue(key="arr", value=array),
            cm.KeyValue(key="absent"),
            cm.KeyValue(key="empty", value=cm.AnyValue()),
            cm.KeyValue(key="raw", value=cm.AnyValue(bytes_value=b"\x00\xff")),
            cm.KeyValue(key="dup", value=cm.AnyValue(int_value=2)),
        ]
    )
    got = codec.decode_otlp_traces(request.SerializeToString())
    (decoded,) = got["resource_spans"][0]["scope_spans"][0]["spans"]
    assert decoded["attributes"] == {
        "dup": 2,
        "kv": None,
        "arr": [1, None, None],
        "absent": None,
        "empty": None,
        "raw": b"\x00\xff",
    }
    assert list(decoded["attributes"]) == ["dup", "kv", "arr", "absent", "empty", "raw"]
    assert decoded["status"] == {}
    assert got["resource_spans"][0]["resource"] == {}
    assert got["resource_spans"][0]["scope_spans"][0]["scope"] == {}


def test_decode_empty_input():
    assert codec.decode_otlp_traces(b"") == {"resource_spans": []}


@pytest.mark.parametrize(
    "data",
    [
        b"\x0a",  # a length that is missing
        b"\x0a\x05\x01",  # a length past the end
        b"\x08",  # a varint that is missing
        b"\x0a\x02\x08\x01",  # resource_spans.resource with the wrong wire type
        b"\x0f",  # wire type 7
        b"\x0a\x0a\x12\x08\x12\x06\x2a\x04\xff\xfe\xfd\xfc",  # invalid UTF-8 in a span name
        b"\x0a" + b"\x80" * 11,  # a varint longer than ten bytes
    ],
)
def test_decode_rejects_invalid_bytes(data):
    with pytest.raises(ValueError, match="^protobuf decode failed: "):
        codec.decode_otlp_traces(data)


def test_decode_rejects_gzip_bodies():
    bodies, _ = codec.encode_otlp_requests(sample_envelope(spans=2))
    with pytest.raises(ValueError, match="^protobuf decode failed: "):
        codec.decode_otlp_traces(bodies[0])
    assert gzip.decompress(bodies[0]) == codec.encode_otlp_traces(sample_envelope(spans=2))


def delimited(number: int, payload: bytes) -> bytes:
    return encode_varint(number << 3 | 2) + encode_varint(len(payload)) + payload


def encode_varint(n: int) -> bytes:
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


@pytest.mark.parametrize("depth, ok", [(40, True), (200, False)])
def test_decode_nesting_is_bounded(depth, ok):
    value = delimited(1, b"leaf")  # AnyValue.string_value
    for _ in range(depth):
        value = delimited(5, delimited(1, value))  # AnyValue.array_value.values
    kv = delimited(1, b"deep") + delimited(2, value)
    body = delimited(1, delimited(2, delimited(2, delimited(9, kv))))
    if ok:
        attributes = codec.decode_otlp_traces(body)["resource_spans"][0]["scope_spans"][0]["spans"][0]["attributes"]
        assert attributes["deep"] is not None
    else:
        with pytest.raises(ValueError, match="^protobuf decode failed: .*recursion"):
            codec.decode_otlp_traces(body)


@pytest.mark.parametrize("data", [bytearray(b""), memoryview(b""), "", None])
def test_decode_argument_must_be_bytes(data):
    with pytest.raises(TypeError, match="argument 'data'"):
        codec.decode_otlp_traces(data)


@settings(max_examples=300, suppress_health_check=[HealthCheck.too_slow], deadline=None)
@given(st.data())
def test_decode_never_crashes_on_mutated_bodies(data):
    body = bytearray(random_request(random.Random(data.draw(st.integers(0, 50)))).SerializeToString())
    for _ in range(data.draw(st.integers(1, 4))):
        if body and data.draw(st.booleans()):
            body[data.draw(st.integers(0, len(body) - 1))] = data.draw(st.integers(0, 255))
        else:
            body[data.draw(st.integers(0, len(body))) :] = data.draw(st.binary(max_size=8))
    try:
        expected = reference_dict(ts.ExportTraceServiceRequest.FromString(bytes(body)))
    except Exception:
        expected = None
    try:
        got = codec.decode_otlp_traces(bytes(body))
    except ValueError as error:
        assert str(error).startswith("protobuf decode failed: ")
        return
    if expected is not None:
        assert nan_as_text(got) == nan_as_text(expected)


def nan_as_text(value):
    """`value` with every NaN float replaced by "nan": a mutated double can decode to NaN, which equals nothing."""
    if isinstance(value, float) and math.isnan(value):
        return "nan"
    if isinstance(value, dict):
        return {key: nan_as_text(item) for key, item in value.items()}
    if isinstance(value, list):
        return [nan_as_text(item) for item in value]
    return value
