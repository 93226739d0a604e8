"""decode_envelope_py: envelope bytes -> dictionaries, and every failure text.

Inputs are built with protobuf's own runtime over proto/velmor/v1 (compiled
by grpcio-tools) and compressed with zstandard, so the decoder meets bytes it
did not write; the expected dictionaries come from a reference written here
from the field selection.
"""

from __future__ import annotations

import struct

import pytest
import zstandard

from envelope_graph import oracle, sample_envelope
from velmor_sdk import _velmor_native

codec = _velmor_native.codec

PARSE = "protobuf decode failed: failed to decode Protobuf message: "


def zstd(raw: bytes) -> bytes:
    return zstandard.ZstdCompressor(level=3).compress(raw)


def limitation(n: int) -> str:
    table = {v: k for k, v in codec.vocabulary_tables()["Limitation"].items()} | {9001: "vocabulary_unmapped"}
    return "" if n == 0 else table.get(n, f"limitation_unrecognized_{n}")


def named(enum: str, prefix: str, n: int) -> str:
    if n == 0:
        return ""
    values = getattr(oracle(), enum).DESCRIPTOR.values_by_number
    return values[n].name[len(prefix) + 1 :].lower() if n in values else f"{prefix.lower()}_unrecognized_{n}"


def f32(x: float) -> float:
    return struct.unpack("<f", struct.pack("<f", x))[0]


# ---------------------------------------------------------------- reference selection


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
        "trace_id": s.trace_id, "span_id": s.span_id, "parent_span_id": s.parent_span_id, "name": s.name,
        "kind": s.kind, "start_time_unix_nano": s.start_time_unix_nano, "end_time_unix_nano": s.end_time_unix_nano,
        "status": {"code": s.status.code, "message": s.status.message} if s.HasField("status") else {},
        "error_type": s.error_type, "server_address": s.server_address, "server_port": s.server_port,
        "workflow_name": s.workflow_name, "input_data": s.input_data, "output_data": s.output_data,
        "capture_sources": list(s.capture_sources), "extra": kv_ref(s.extra),
    }
    if s.HasField("transport"):
        t = s.transport
        td = {"protocol": t.protocol, "direction": t.direction, "request_size": t.request_size,
              "response_size": t.response_size, "is_streaming": t.is_streaming, "connection_reused": t.connection_reused}
        if t.HasField("timing"):
            td["timing"] = {n: getattr(t.timing, n) for n in ("tcp_connect_ms", "tls_handshake_ms", "ttfb_ms", "transfer_ms", "ttft_ms")}
        if t.HasField("http"):
            td["http"] = {"method": t.http.method, "url": t.http.url, "status_code": t.http.status_code}
        if t.HasField("a2a"):
            td["a2a"] = {"task_id": t.a2a.task_id, "transport": t.a2a.transport}
        td["request_blob_ref"], td["response_blob_ref"] = t.request_blob_ref, t.response_blob_ref
        d["transport"] = td
    if s.HasField("capture_integrity"):
        c = s.capture_integrity
        d["capture_integrity"] = {
            "request_body_captured": c.request_body_captured, "response_body_captured": c.response_body_captured,
            "truncated": c.truncated, "redacted": c.redacted,
            "limitations": [limitation(n) for n in c.limitation_codes],
        }
    if s.HasField("correlation"):
        d["correlation"] = {"strategy": named("ParentSource", "PARENT_SOURCE", s.correlation.parent_source),
                            "confidence": s.correlation.confidence}
    d["events"] = [{"name": e.name, "timestamp_ns": e.time_unix_nano, "attributes": kv_ref(e.attributes)} for e in s.events]
    d["links"] = [{"trace_id": l.trace_id, "span_id": l.span_id, "reason": named("LinkReason", "LINK_REASON", l.reason),
                   "attributes": kv_ref(l.attributes)} for l in s.links]
    return d


def snapshot_ref(s):
    d = {"trace_id": s.trace_id, "turn_index": s.turn_index, "conversation_state": s.conversation_state,
         "input_refs": [{"key": r.key, "content_hash": r.content_hash} for r in s.input_refs]}
    if s.HasField("tool_definitions"):
        d["tool_definitions"] = {"set_hash": s.tool_definitions.set_hash,
                                 "tool_names": [t.name for t in s.tool_definitions.tools]}
    return d


def envelope_ref(env):
    header = {}
    if env.HasField("header"):
        h = env.header
        header = {"event_id": h.event_id, "api_key": h.api_key, "sent_at_unix_nano": h.sent_at_unix_nano,
                  "sdk": {"name": h.sdk.name, "version": h.sdk.version} if h.HasField("sdk") else {}}
        if h.HasField("resource"):
            r = h.resource
            header["resource"] = {"service_name": r.service_name, "release": r.release, "environment": r.environment}
    items = []
    for item in env.items:
        kind = item.WhichOneof("payload")
        items.append({"span": span_ref(item.span)} if kind == "span" else
                     {"state_snapshot": snapshot_ref(item.state_snapshot)} if kind == "state_snapshot" else {})
    return {"header": header, "items": items}


def assert_same(actual, expected):
    """Equal, with the same key order at every level."""
    assert actual == expected
    if isinstance(actual, dict):
        assert list(actual) == list(expected)
        for key in actual:
            assert_same(actual[key], expected[key])
    elif isinstance(actual, list):
        for a, e in zip(actual, expected):
            assert_same(a, e)


# ---------------------------------------------------------------- decoding


def test_round_trip_of_an_encoded_envelope():
    env = sample_envelope(spans=30, snapshots=2)
    data = codec.encode_envelope_py(env)
    message = oracle().Envelope.FromString(zstandard.ZstdDecompressor().decompressobj().decompress(data))
    result = codec.decode_envelope_py(data)
    assert_same(result, envelope_ref(message))
    span = result["items"][0]["span"]
    assert span["extra"][0] == {"key": "user.id", "value": "u-0"}
    assert span["correlation"] == {"strategy": "contextvar", "confidence": f32(0.9)}


def foreign_envelope():
    """What no encoder of ours writes: client reports, odd values, unnamed enums."""
    pb = oracle()
    env = pb.Envelope()
    item = env.items.add()
    span = item.span
    span.trace_id = b"\x00\x01"
    span.kind = 42
    span.status.SetInParent()
    span.capture_sources.extend([0, 8, 99])
    span.extra.add(key="nested", value=pb.AnyValue(array_value=pb.ArrayValue(values=[pb.AnyValue(int_value=1), pb.AnyValue(string_value="a"), pb.AnyValue(kvlist_value=pb.KeyValueList())])))
    span.extra.add(key="kv", value=pb.AnyValue(kvlist_value=pb.KeyValueList(values=[pb.KeyValue(key="x")])))
    span.extra.add(key="absent")
    span.extra.add(key="empty", value=pb.AnyValue())
    span.extra.add(key="raw", value=pb.AnyValue(bytes_value=b"\xff"))
    span.extra.add(key="d", value=pb.AnyValue(double_value=-0.25))
    span.capture_integrity.limitation_codes.extend([21, 9001, 57, 0])
    span.correlation.parent_source = 0
    span.correlation.confidence = 0.1
    span.transport.a2a.task_id = "t"
    span.links.add(reason=-1, attributes=[pb.KeyValue(key="a", value=pb.AnyValue(bool_value=True))])
    span.call_site.file = "x.py"
    env.items.add().client_report.discarded_events["queue"] = 3
    env.items.add()
    snap = env.items.add().state_snapshot
    snap.tool_definitions.SetInParent()
    return env


def test_foreign_envelope_selection():
    env = foreign_envelope()
    result = codec.decode_envelope_py(zstd(env.SerializeToString()))
    assert_same(result, envelope_ref(env))
    span = result["items"][0]["span"]
    assert result["header"] == {}
    assert span["status"] == {"code": 0, "message": ""} and span["kind"] == 42
    assert span["extra"][0]["value"] == [1, "a", None]
    assert [kv["value"] for kv in span["extra"][1:]] == [None, None, None, b"\xff", -0.25]
    assert span["capture_integrity"]["limitations"] == ["body_cap_exceeded", "vocabulary_unmapped", "limitation_unrecognized_57", ""]
    assert span["correlation"] == {"strategy": "", "confidence": 0.10000000149011612}
    assert span["links"][0]["reason"] == "link_reason_unrecognized_-1"
    assert span["transport"]["a2a"] == {"task_id": "t", "transport": ""} and "timing" not in span["transport"]
    assert result["items"][1:3] == [{}, {}]
    assert result["items"][3] == {"state_snapshot": {"trace_id": b"", "turn_index": 0, "conversation_state": b"",
                                                     "input_refs": [], "tool_definitions": {"set_hash": "", "tool_names": []}}}


def test_span_without_status_or_transport():
    pb = oracle()
    env = pb.Envelope(items=[pb.EnvelopeItem(span=pb.Span(name="n"))])
    span = codec.decode_envelope_py(zstd(env.SerializeToString()))["items"][0]["span"]
    assert span["status"] == {} and "transport" not in span and "correlation" not in span


def test_empty_envelope_and_empty_frame():
    assert codec.decode_envelope_py(zstd(b"")) == {"header": {}, "items": []}


def test_concatenated_frames_merge():
    pb = oracle()
    first = pb.Envelope(header=pb.EnvelopeHeader(event_id="a", api_key="k"), items=[pb.EnvelopeItem(span=pb.Span(name="1"))])
    second = pb.Envelope(header=pb.EnvelopeHeader(event_id="b"), items=[pb.EnvelopeItem(span=pb.Span(name="2"))])
    result = codec.decode_envelope_py(zstd(first.SerializeToString()) + zstd(second.SerializeToString()))
    assert result["header"]["event_id"] == "b" and result["header"]["api_key"] == "k"
    assert [item["span"]["name"] for item in result["items"]] == ["1", "2"]


def test_unknown_fields_and_groups_are_skipped():
    pb = oracle()
    base = pb.Envelope(items=[pb.EnvelopeItem(span=pb.Span(name="n"))]).SerializeToString()
    unknown = bytes([0xF8, 0x07, 0x05])  # field 127 varint
    unknown += bytes([0xFB, 0x07, 0x08, 0x01, 0xFC, 0x07])  # field 127 group holding a varint
    unknown += bytes([0xFD, 0x07, 1, 2, 3, 4])  # field 127 fixed32
    result = codec.decode_envelope_py(zstd(unknown + base + unknown))
    assert result["items"][0]["span"]["name"] == "n"


# ---------------------------------------------------------------- failures


def invalid_utf8_span_name() -> bytes:
    span = bytes([0x22, 0x01, 0xFF])
    item = bytes([0x12, len(span)]) + span
    return bytes([0x12, len(item)]) + item


def field(number: int, payload: bytes) -> bytes:
    """A length-delimited field (built by hand: protobuf's runtime refuses this much nesting)."""

    def varint(n: int) -> bytes:
        out = bytearray()
        while n >= 0x80:
            out.append(n & 0x7F | 0x80)
            n >>= 7
        return bytes(out + bytes([n]))

    return varint(number << 3 | 2) + varint(len(payload)) + payload


def nested_arrays(depth: int) -> bytes:
    value = field(1, b"x")  # AnyValue.string_value
    for _ in range(depth):
        value = field(6, field(1, value))  # AnyValue.array_value -> ArrayValue.values
    key_value = field(1, b"k") + field(2, value)
    return field(2, field(2, field(9, key_value)))  # Envelope.items -> EnvelopeItem.span -> Span.extra


@pytest.mark.parametrize(
    ("data", "text"),
    [
        (b"", "zstd decompress failed: incomplete frame"),
        (b"\x01\x02\x03\x04\x05\x06\x07\x08", "zstd decompress failed: Unknown frame descriptor"),
        (zstd(b"\x00"), PARSE + "invalid tag value: 0"),
        (zstd(b"\x80"), PARSE + "invalid varint"),
        (zstd(b"\xff" * 9 + b"\x02"), PARSE + "invalid varint"),
        (zstd(b"\x80\x80\x80\x80\x10"), PARSE + "invalid key value: 4294967296"),
        (zstd(b"\x0f"), PARSE + "invalid wire type value: 7"),
        (zstd(b"\x08\x01"), PARSE + "Envelope.header: invalid wire type: Varint (expected LengthDelimited)"),
        (zstd(b"\x0a\x05"), PARSE + "Envelope.header: buffer underflow"),
        (zstd(b"\x0a\x02\x0a\x02ab"), PARSE + "Envelope.header: delimited length exceeded"),
        (zstd(b"\x1c"), PARSE + "unexpected end group tag"),
        (zstd(invalid_utf8_span_name()),
         PARSE + "Span.name: EnvelopeItem.payload: Envelope.items: invalid string value: data is not UTF-8 encoded"),
    ],
)
def test_decode_error_texts(data, text):
    with pytest.raises(ValueError) as info:
        codec.decode_envelope_py(data)
    assert str(info.value) == text


def test_nesting_limit():
    # Item 1, span 2, key-value 3, value 4, then two levels per array: 48 arrays
    # put the innermost value at level 100, 49 go past the limit.
    with pytest.raises(ValueError) as info:
        codec.decode_envelope_py(zstd(nested_arrays(49)))
    assert str(info.value).startswith(PARSE + "AnyValue.value: ArrayValue.values: AnyValue.value: ")
    assert str(info.value).endswith("Envelope.items: recursion limit reached")

    value = codec.decode_envelope_py(zstd(nested_arrays(48)))["items"][0]["span"]["extra"][0]["value"]
    for _ in range(48):
        value = value[0]
    assert value == "x"


def test_truncated_frame():
    data = codec.encode_envelope_py(sample_envelope(spans=20))
    with pytest.raises(ValueError) as info:
        codec.decode_envelope_py(data[: len(data) // 2])
    assert str(info.value) == "zstd decompress failed: incomplete frame"
    with pytest.raises(ValueError, match="^zstd decompress failed: "):
        codec.decode_envelope_py(data + b"garbage!")


@pytest.mark.parametrize("bad", [bytearray(b""), memoryview(b""), "", None])
def test_data_must_be_bytes(bad):
    with pytest.raises(TypeError, match="argument 'data'"):
        codec.decode_envelope_py(bad)


def test_bytes_subclass_and_doc():
    class B(bytes):
        pass

    assert codec.decode_envelope(B(zstd(b""))) == {"header": {}, "items": []}
    assert codec.decode_envelope is codec.decode_envelope_py
    assert codec.decode_envelope_py.__text_signature__ == "(data)"


def test_random_corruptions_never_crash():
    data = codec.encode_envelope_py(sample_envelope(spans=5))
    raw = zstandard.ZstdDecompressor().decompressobj().decompress(data)
    import random

    rng = random.Random(11)
    for _ in range(300):
        mutated = bytearray(raw)
        for _ in range(rng.randint(1, 4)):
            mutated[rng.randrange(len(mutated))] = rng.randrange(256)
        try:
            codec.decode_envelope_py(zstd(bytes(mutated)))
        except ValueError as e:
            assert str(e).startswith(PARSE)
