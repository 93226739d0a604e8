"""encode_envelope_py: object graph -> zstd(velmor.v1 Envelope).

The oracle is protobuf's own runtime over proto/velmor/v1 compiled by
grpcio-tools: what we encode must parse there, and equal, byte for byte, the
serialization of the same graph converted independently (envelope_graph).
"""

from __future__ import annotations

import copy
import dataclasses
import enum
import random
import threading
from types import SimpleNamespace as NS

import pytest
import zstandard

from envelope_graph import graph_to_pb, make_envelope, make_header, make_snapshot, make_span, oracle, sample_envelope
from velmor_sdk import _velmor_native
from velmor_sdk.model import (
    Agent,
    CaptureIntegrity,
    Correlation,
    Envelope,
    GenAi,
    GrpcInfo,
    Id,
    SpanContext,
    SpanEvent,
    SpanLink,
    SseInfo,
    Timing,
    Tool,
    ToolDefinition,
    ToolSet,
    Transport,
)

codec = _velmor_native.codec
Limits = _velmor_native.Limits


def decompress(data: bytes) -> bytes:
    return zstandard.ZstdDecompressor().decompressobj().decompress(data)


def parsed(data: bytes):
    message = oracle().Envelope()
    message.ParseFromString(decompress(data))
    return message


def one_span(**changes) -> Envelope:
    span = make_span(context=SpanContext(Id(b"\x01" * 16), Id(b"\x02" * 8)))
    span = dataclasses.replace(span, **changes)
    return make_envelope(spans=[span])


def encoded_span(**changes):
    return parsed(codec.encode_envelope_py(one_span(**changes))).items[0].span


# ---------------------------------------------------------------- whole envelopes


def test_realistic_envelope_matches_the_reference_byte_for_byte():
    env = sample_envelope(spans=40, snapshots=3)
    ours = decompress(codec.encode_envelope_py(env))
    assert ours == graph_to_pb(env).SerializeToString()


def as_namespaces(value):
    """The same graph of plain objects: no dataclasses, enum members as bare `.value` holders."""
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return NS(**{f.name: as_namespaces(getattr(value, f.name)) for f in dataclasses.fields(value)})
    if isinstance(value, enum.Enum):
        return NS(value=value.value)
    if isinstance(value, (list, tuple)):
        return type(value)(as_namespaces(v) for v in value)
    return value


def test_a_duck_typed_graph_encodes_like_the_model():
    """The encoders read by attribute: any objects with the model's attributes will do."""
    env = sample_envelope(spans=8, snapshots=2)
    duck = as_namespaces(env)
    assert not dataclasses.is_dataclass(duck.spans[0].transport)
    assert codec.encode_envelope_py(duck) == codec.encode_envelope_py(env)
    assert codec.encode_otlp_traces(duck) == codec.encode_otlp_traces(env)


def test_defaults_and_explicit_arguments_agree():
    env = sample_envelope(spans=5)
    assert codec.encode_envelope(env) == codec.encode_envelope_py(env, "off", [], None)
    assert codec.encode_envelope_py(env, pii_mode="off", pii_disabled=("email",), limits=Limits())


@pytest.mark.parametrize("level", [0, 1, 3, 19, -5])
def test_every_zstd_level_gives_the_same_envelope(level):
    env = sample_envelope(spans=8)
    data = codec.encode_envelope_py(env, limits=Limits(zstd_level=level))
    assert decompress(data) == graph_to_pb(env).SerializeToString()


def test_exact_bytes_of_a_small_envelope():
    env = make_envelope(
        spans=[
            make_span(
                context=SpanContext(Id(b"T"), Id(b"S")),
                name="",
                kind=NS(value="unspecified"),
                capture_sources=[NS(value="adapter"), NS(value="ssl")],
            )
        ],
        header=make_header(
            sdk=NS(
                name="",
                version="",
                python_version="",
                os="",
                arch="",
                adapters=[],
                interceptors=[],
                otel_semconv_version="",
                shell="",
            ),
            event_id="e",
            api_key="",
            sent_at_ns=1,
            resource=None,
        ),
    )
    span = bytes([0x0A, 0x01, 0x54, 0x12, 0x01, 0x53])  # trace_id, span_id
    span += bytes([0x42, 0x00])  # status: present, empty
    span += bytes([0xC2, 0x01, 0x02, 0x01, 0x02])  # capture_sources packed
    item = bytes([0x0A, 0x06, 0x0A, 0x04]) + b"span" + bytes([0x12, len(span)]) + span
    header = bytes([0x0A, 0x01, 0x65, 0x1A, 0x00, 0x21, 1, 0, 0, 0, 0, 0, 0, 0])
    expected = bytes([0x0A, len(header)]) + header + bytes([0x12, len(item)]) + item
    assert decompress(codec.encode_envelope_py(env)) == expected


def test_spans_precede_snapshots_and_snapshots_are_converted():
    rng = random.Random(1)
    env = sample_envelope(spans=2, snapshots=2)
    env.state_snapshots[0].timestamp_ns = 1  # captured before every span
    env.state_snapshots[0].trace_id = Id(bytearray(rng.randbytes(16)))
    message = parsed(codec.encode_envelope_py(env))
    assert [item.WhichOneof("payload") for item in message.items] == [
        "span",
        "span",
        "state_snapshot",
        "state_snapshot",
    ]
    assert [item.header.type for item in message.items] == ["span", "span", "state_snapshot", "state_snapshot"]
    snapshot = message.items[2].state_snapshot
    assert snapshot.snapshot_type == 3 and snapshot.tool_definitions.tools[0].name == "search"
    assert snapshot.trace_id == bytes(env.state_snapshots[0].trace_id.value)


def test_empty_envelope_with_a_header():
    message = parsed(codec.encode_envelope_py(make_envelope()))
    assert len(message.items) == 0 and message.header.event_id == "evt-1"
    assert message.header.resource.service_name == "checkout"
    no_resource = make_envelope(header=make_header(resource=None))
    assert not parsed(codec.encode_envelope_py(no_resource)).header.HasField("resource")


# ---------------------------------------------------------------- value kinds


@pytest.mark.parametrize(
    ("value", "member", "expected"),
    [
        (True, "bool_value", True),
        (1, "int_value", 1),
        (-(2**63), "int_value", -(2**63)),
        (1.5, "double_value", 1.5),
        (2**70, "double_value", 1.1805916207174113e21),
        ("x", "string_value", "x"),
    ],
)
def test_pair_values(value, member, expected):
    kv = encoded_span(extra=[("k", value)]).extra[0]
    assert kv.key == "k" and kv.value.WhichOneof("value") == member
    assert getattr(kv.value, member) == expected


class Indexable:
    def __index__(self):
        return 7


class Floaty:
    def __float__(self):
        return 2.5


def test_pair_values_by_protocol_and_order_and_duplicates():
    extra = encoded_span(extra=[("a", Indexable()), ("b", Floaty()), ("a", False)]).extra
    assert [(kv.key, kv.value.WhichOneof("value")) for kv in extra] == [
        ("a", "int_value"),
        ("b", "double_value"),
        ("a", "bool_value"),
    ]
    assert extra[0].value.int_value == 7 and extra[1].value.double_value == 2.5


@pytest.mark.parametrize("bad", [None, b"raw", [1], {"a": 1}])
def test_pair_values_refused(bad):
    with pytest.raises(TypeError):
        codec.encode_envelope_py(one_span(extra=[("k", bad)]))


@pytest.mark.parametrize(
    ("field", "value", "error"),
    [
        ("input_data", "text", TypeError),  # a str is not bytes
        ("input_data", [1, 256], OverflowError),
        ("input_data", 5, TypeError),
        ("name", None, TypeError),
        ("name", b"x", TypeError),
        ("start_time_ns", -1, OverflowError),
        ("start_time_ns", 2**64, OverflowError),
        ("start_time_ns", 1.0, TypeError),
        ("server_port", 2**31, OverflowError),
        ("kind", "internal", AttributeError),  # an enumeration member is required
        ("kind", NS(value=1), TypeError),
        ("capture_sources", None, TypeError),
    ],
)
def test_wrong_span_values_raise(field, value, error):
    with pytest.raises(error):
        codec.encode_envelope_py(one_span(**{field: value}))


@pytest.mark.parametrize(
    ("data", "expected"),
    [(b"ab", b"ab"), (bytearray(b"ab"), b"ab"), ([97, 98], b"ab"), ((97,), b"a"), (memoryview(b"mv"), b"mv")],
)
def test_bytes_kind_accepts_sequences_of_ints(data, expected):
    assert encoded_span(input_data=data).input_data == expected


def test_identifier_kinds():
    span = encoded_span(parent_span_id=None)
    assert span.parent_span_id == b""
    with pytest.raises(TypeError):
        codec.encode_envelope_py(one_span(context=SpanContext(Id(b"t"), Id("abc"))))
    assert encoded_span(context=SpanContext(Id(bytearray(b"t")), Id([1, 2]))).span_id == b"\x01\x02"


@pytest.mark.parametrize(("value", "expected"), [("internal", 1), ("INTERNAL", 1), ("\u0131nternal", 1), ("bogus", 0)])
def test_kind_member_conversion(value, expected):
    assert encoded_span(kind=NS(value=value)).kind == expected


def test_status_is_always_written():
    span = encoded_span(status=NS(value="unset"), status_message="")
    assert span.HasField("status") and span.status.code == 0
    assert encoded_span(status=NS(value="error"), status_message="boom").status.code == 2


# ---------------------------------------------------------------- flattened facts


def test_gen_ai_entries_in_table_order_skipping_none():
    gen_ai = GenAi(operation="chat", input_tokens=12, top_k=40, stream=False, stop_sequences=["END"])
    extra = encoded_span(gen_ai=gen_ai).extra
    assert [kv.key for kv in extra] == [
        "gen_ai.operation.name",
        "gen_ai.usage.input_tokens",
        "gen_ai.request.top_k",
        "gen_ai.request.stream",
        "gen_ai.request.stop_sequences",
    ]
    assert extra[1].value.int_value == 12
    assert extra[2].value.WhichOneof("value") == "double_value" and extra[2].value.double_value == 40.0
    assert extra[3].value.WhichOneof("value") == "bool_value" and extra[3].value.bool_value is False
    assert [v.string_value for v in extra[4].value.array_value.values] == ["END"]


@pytest.mark.parametrize(
    ("gen_ai", "error"),
    [
        (GenAi(operation=None), TypeError),
        (GenAi(stream=1), TypeError),
        (GenAi(input_tokens=1.5), TypeError),
        (GenAi(input_tokens=2**63), OverflowError),
        (GenAi(stop_sequences="END"), TypeError),
        (GenAi(temperature="hot"), TypeError),
    ],
)
def test_gen_ai_wrong_values(gen_ai, error):
    with pytest.raises(error):
        codec.encode_envelope_py(one_span(gen_ai=gen_ai))


def test_agent_tool_and_unmapped_limitations_follow_in_order():
    extra = encoded_span(
        extra=[("gen_ai.agent.name", "dup")],
        gen_ai=GenAi(operation=NS(value="invoke_agent")),
        agent=Agent(name="planner", version="2", agent_type=NS(value="router")),
        tool=Tool(name="search", type="function", execution_type=NS(value="in_process")),
        capture_integrity=CaptureIntegrity(limitations=["body_cap_exceeded", "Not_A_Code", "unspecified", "x2"]),
    ).extra
    assert [(kv.key, kv.value.string_value) for kv in extra] == [
        ("gen_ai.agent.name", "dup"),
        ("gen_ai.operation.name", "invoke_agent"),
        ("gen_ai.agent.name", "planner"),
        ("velmor.agent.version", "2"),
        ("velmor.agent.type", "router"),
        ("gen_ai.tool.name", "search"),
        ("gen_ai.tool.type", "function"),
        ("velmor.tool.execution_type", "in_process"),
        ("velmor.limitation.unmapped", "Not_A_Code"),
        ("velmor.limitation.unmapped", "x2"),
    ]


@pytest.mark.parametrize(
    ("limitations", "codes", "unmapped"),
    [
        (["body_cap_exceeded", "nope", "unspecified"], [21, 9001, 0], ["nope"]),
        (["vocabulary_unmapped"], [9001], []),
        ([NS(value="BODY_CAP_EXCEEDED")], [21], []),
        ([], [], []),
    ],
)
def test_limitations(limitations, codes, unmapped):
    span = encoded_span(capture_integrity=CaptureIntegrity(limitations=limitations))
    assert list(span.capture_integrity.limitation_codes) == codes
    assert [kv.value.string_value for kv in span.extra if kv.key == "velmor.limitation.unmapped"] == unmapped


# ---------------------------------------------------------------- transport, correlation, links, snapshots


def test_transport_presence_rules():
    transport = Transport(timing=Timing(), sse=SseInfo(None), grpc=None, http=None)
    t = encoded_span(transport=transport).transport
    assert t.HasField("timing") and t.timing.ByteSize() == 0
    assert t.HasField("sse") and t.sse.event_type == ""
    assert not t.HasField("grpc") and not t.HasField("http")
    g = encoded_span(transport=Transport(grpc=GrpcInfo("svc", "M", None, None, None))).transport.grpc
    assert (g.service, g.method, g.stream_id, g.status_code, g.encoding) == ("svc", "M", 0, 0, "")


def test_timing_values_are_single_precision_and_none_is_refused():
    t = encoded_span(transport=Transport(timing=Timing(ttfb_ms=0.1))).transport
    assert t.timing.ttfb_ms == pytest.approx(0.1) and t.timing.ttfb_ms != 0.1
    with pytest.raises(TypeError):
        codec.encode_envelope_py(one_span(transport=Transport(timing=Timing(ttft_ms=None))))


def test_correlation():
    c = encoded_span(correlation=Correlation(confidence=0.1, strategy="unit_alias", active_span_id_at_capture=None))
    assert c.correlation.parent_source == 4
    assert c.correlation.confidence == 0.10000000149011612
    c = encoded_span(correlation=Correlation(confidence=0.0, strategy=NS(value="nope")))
    assert c.correlation.parent_source == 0 and c.HasField("correlation")


@pytest.mark.parametrize("reason", ["handoff_from", NS(value="handoff_from"), NS(value="HANDOFF_FROM")])
def test_link_reason_member_or_text(reason):
    link = encoded_span(links=[SpanLink(Id(b"t"), Id(b"s"), reason)]).links[0]
    assert (link.trace_id, link.span_id, link.reason) == (b"t", b"s", 2)


def test_events():
    event = encoded_span(events=[SpanEvent("e", 5, [("n", 1)])]).events[0]
    assert (event.name, event.time_unix_nano, event.attributes[0].value.int_value) == ("e", 5, 1)


@pytest.mark.parametrize(("value", "expected"), [("span_end", 2), ("SPAN_END", 2), ("finished", 0)])
def test_snapshot_type_is_plain_text(value, expected):
    env = sample_envelope(spans=0, snapshots=1)
    env.state_snapshots[0].snapshot_type = value
    assert parsed(codec.encode_envelope_py(env)).items[0].state_snapshot.snapshot_type == expected


def test_tool_type_text_or_member():
    def tool_type(value):
        env = make_envelope(
            state_snapshots=[
                make_snapshot(Id(b"t"), Id(b"s"), tool_definitions=ToolSet("h", [ToolDefinition("t", type=value)]))
            ]
        )
        return parsed(codec.encode_envelope_py(env)).items[0].state_snapshot.tool_definitions.tools[0].type

    assert tool_type("function") == tool_type(NS(value="function")) == "function"
    assert tool_type(None) == ""


# ---------------------------------------------------------------- reading discipline


class Recorder:
    """An object that records every attribute read on it."""

    def __init__(self, log, label, values):
        object.__setattr__(self, "_log", log)
        object.__setattr__(self, "_label", label)
        object.__setattr__(self, "_values", values)

    def __getattr__(self, name):
        self._log.append(f"{self._label}.{name}")
        return self._values[name]


def test_attributes_are_read_in_the_stated_order():
    log: list[str] = []
    ident = lambda label: Recorder(log, label, {"value": b"x"})  # noqa: E731
    timing = Recorder(
        log, "timing", {n: 0.0 for n in ("tcp_connect_ms", "tls_handshake_ms", "ttfb_ms", "transfer_ms", "ttft_ms")}
    )
    transport = Recorder(
        log,
        "transport",
        {
            "timing": timing,
            "connection_id": "",
            "protocol": NS(value="http"),
            "direction": NS(value="inbound"),
            "request_size": 0,
            "response_size": 0,
            "request_modality": NS(value="text"),
            "response_modality": NS(value="text"),
            "is_streaming": False,
            "chunk_index": 0,
            "is_final_chunk": False,
            "connection_reused": False,
            "http": None,
            "grpc": None,
            "websocket": None,
            "mcp": None,
            "sse": None,
            "a2a": None,
            "request_blob_ref": None,
            "response_blob_ref": None,
        },
    )
    span = Recorder(
        log,
        "span",
        {
            "context": Recorder(log, "context", {"trace_id": ident("trace_id"), "span_id": ident("span_id")}),
            "name": "n",
            "kind": NS(value="client"),
            "start_time_ns": 1,
            "end_time_ns": 2,
            "status": NS(value="ok"),
            "status_message": "",
            "input_data": b"",
            "output_data": b"",
            "parent_span_id": None,
            "error_type": None,
            "server_address": None,
            "server_port": None,
            "workflow_name": None,
            "capture_sources": [],
            "extra": [],
            "gen_ai": None,
            "agent": None,
            "tool": None,
            "transport": transport,
            "capture_integrity": None,
            "correlation": None,
            "events": [],
            "links": [],
        },
    )
    sdk = Recorder(
        log,
        "sdk",
        {n: "" for n in ("name", "version", "python_version", "os", "arch", "otel_semconv_version", "shell")}
        | {"adapters": [], "interceptors": []},
    )
    header = Recorder(log, "header", {"sdk": sdk, "event_id": "", "api_key": "", "sent_at_ns": 0, "resource": None})
    env = Recorder(log, "env", {"spans": [span], "state_snapshots": [], "header": header})
    codec.encode_envelope_py(env)
    assert log == [
        "env.spans",
        "span.context",
        "context.trace_id",
        "trace_id.value",
        "context.span_id",
        "span_id.value",
        "span.name",
        "span.kind",
        "span.start_time_ns",
        "span.end_time_ns",
        "span.status",
        "span.status_message",
        "span.input_data",
        "span.output_data",
        "span.parent_span_id",
        "span.error_type",
        "span.server_address",
        "span.server_port",
        "span.workflow_name",
        "span.capture_sources",
        "span.extra",
        "span.gen_ai",
        "span.agent",
        "span.tool",
        "span.transport",
        "transport.timing",
        "transport.connection_id",
        "transport.protocol",
        "transport.direction",
        "timing.tcp_connect_ms",
        "timing.tls_handshake_ms",
        "timing.ttfb_ms",
        "timing.transfer_ms",
        "timing.ttft_ms",
        "transport.request_size",
        "transport.response_size",
        "transport.request_modality",
        "transport.response_modality",
        "transport.is_streaming",
        "transport.chunk_index",
        "transport.is_final_chunk",
        "transport.connection_reused",
        "transport.http",
        "transport.grpc",
        "transport.websocket",
        "transport.mcp",
        "transport.sse",
        "transport.a2a",
        "transport.request_blob_ref",
        "transport.response_blob_ref",
        "span.capture_integrity",
        "span.correlation",
        "span.events",
        "span.links",
        "env.state_snapshots",
        "env.header",
        "header.sdk",
        "header.event_id",
        "header.api_key",
        "header.sent_at_ns",
        "sdk.name",
        "sdk.version",
        "sdk.python_version",
        "sdk.os",
        "sdk.arch",
        "sdk.adapters",
        "sdk.interceptors",
        "sdk.otel_semconv_version",
        "sdk.shell",
        "header.resource",
    ]


class Boom(Exception):
    pass


class Exploding:
    @property
    def spans(self):
        raise Boom("from a property")


def test_python_exceptions_propagate_unchanged():
    with pytest.raises(Boom, match="from a property"):
        codec.encode_envelope_py(Exploding())

    def spans():
        yield from sample_envelope(spans=1).spans
        raise Boom("from iteration")

    env = sample_envelope(spans=0)
    env.spans = spans()
    with pytest.raises(Boom, match="from iteration"):
        codec.encode_envelope_py(env)


def test_missing_attributes():
    env = NS(spans=[], header=make_header())
    with pytest.raises(AttributeError):
        codec.encode_envelope_py(env)  # snapshots are included here
    with pytest.raises(AttributeError):
        codec.encode_envelope_py(NS(spans=[], state_snapshots=[]))


def test_extra_attributes_are_ignored_and_named_tuples_work():
    from collections import namedtuple

    Res = namedtuple("Res", "service_name release environment")
    env = make_envelope(header=dataclasses.replace(make_header(), resource=Res("a", "b", "c")))
    assert parsed(codec.encode_envelope_py(env)).header.resource.release == "b"


# ---------------------------------------------------------------- arguments and pii_mode


@pytest.mark.parametrize(
    ("mode", "text"),
    [
        ("MASK", 'unsupported pii_mode "MASK" (expected "mask" or "off")'),
        ("", 'unsupported pii_mode "" (expected "mask" or "off")'),
        ('a"b\\c\n\t\x01', 'unsupported pii_mode "a\\"b\\\\c\\n\\t\\u{1}" (expected "mask" or "off")'),
        ("Mask", 'unsupported pii_mode "Mask" (expected "mask" or "off")'),
    ],
)
def test_unsupported_pii_mode(mode, text):
    with pytest.raises(ValueError) as info:
        codec.encode_envelope_py(sample_envelope(spans=1), mode)
    assert str(info.value) == text


def test_pii_mode_is_checked_only_after_conversion():
    with pytest.raises(AttributeError):
        codec.encode_envelope_py(NS(state_snapshots=[], header=make_header()), "MASK")


@pytest.mark.parametrize(
    ("kwargs", "name"),
    [
        ({"pii_mode": 1}, "pii_mode"),
        ({"pii_disabled": "email"}, "pii_disabled"),
        ({"pii_disabled": [1]}, "pii_disabled"),
        ({"pii_disabled": {"email"}}, "pii_disabled"),
        ({"limits": {}}, "limits"),
    ],
)
def test_argument_errors_name_the_argument(kwargs, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        codec.encode_envelope_py(make_envelope(), **kwargs)


def test_signature_and_doc():
    assert codec.encode_envelope_py.__text_signature__ == '(envelope, pii_mode="off", pii_disabled=..., limits=None)'
    assert codec.encode_envelope_py.__doc__ is None  # the signature is the whole documentation
    with pytest.raises(TypeError):
        codec.encode_envelope_py()


# ---------------------------------------------------------------- the interpreter lock


def test_other_threads_run_during_a_large_encode():
    rng = random.Random(3)
    env = sample_envelope(spans=4)
    env.spans[0].input_data = rng.randbytes(24 << 20)  # incompressible: zstd works the whole buffer
    ticks = 0
    stop = threading.Event()

    def spin():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1

    thread = threading.Thread(target=spin)
    thread.start()
    try:
        seen = []
        for _ in range(5):
            before = ticks
            codec.encode_envelope_py(env, limits=Limits(zstd_level=6))
            seen.append(ticks - before)
            if seen[-1] > 0:
                break
    finally:
        stop.set()
        thread.join()
    assert max(seen) > 0


def test_concurrent_encodes_agree():
    env = sample_envelope(spans=50)
    expected = codec.encode_envelope_py(env)
    results = []
    threads = [
        threading.Thread(target=lambda: results.append(codec.encode_envelope_py(copy.deepcopy(env)))) for _ in range(4)
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [expected] * 4


def test_a_thread_encodes_the_same_bytes_whatever_it_encoded_before():
    small, large = sample_envelope(spans=3), sample_envelope(spans=60)

    def in_fresh_thread(level):
        out = []
        thread = threading.Thread(
            target=lambda: out.append(codec.encode_envelope_py(small, limits=Limits(zstd_level=level)))
        )
        thread.start()
        thread.join()
        return out[0]

    for before, level in [(19, 3), (-5, 3), (3, 19), (1, -5)]:
        codec.encode_envelope_py(large, limits=Limits(zstd_level=before))
        assert codec.encode_envelope_py(small, limits=Limits(zstd_level=level)) == in_fresh_thread(level)
