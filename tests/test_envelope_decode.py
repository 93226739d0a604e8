"""decode_envelope_py: envelope bytes -> dictionaries, and every failure text.

Inputs are built with protobuf's own runtime over proto/velmor/v1 (compiled
by grpcio-tools) and compressed with zstandard, so the decoder meets bytes it
did not write; the expected dictionaries come from a reference written here
from the field selection.
"""

from __future__ import annotations

import pytest
import zstandard

from envelope_graph import envelope_ref, f32, oracle, sample_envelope
from velmor_sdk import _velmor_native

codec = _velmor_native.codec

PARSE = "protobuf decode failed: failed to decode Protobuf message: "


def zstd(raw: bytes) -> bytes:
    return zstandard.ZstdCompressor(level=3).compress(raw)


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
    span.extra.add(
        key="nested",
        value=pb.AnyValue(
            array_value=pb.ArrayValue(
                values=[
                    pb.AnyValue(int_value=1),
                    pb.AnyValue(string_value="a"),
                    pb.AnyValue(kvlist_value=pb.KeyValueList()),
                ]
            )
        ),
    )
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
    assert span["capture_integrity"]["limitations"] == [
        "body_cap_exceeded",
        "vocabulary_unmapped",
        "limitation_unrecognized_57",
        "",
    ]
    assert span["correlation"] == {"strategy": "", "confidence": 0.10000000149011612}
    assert span["links"][0]["reason"] == "link_reason_unrecognized_-1"
    assert span["transport"]["a2a"] == {"task_id": "t", "transport": ""} and "timing" not in span["transport"]
    assert result["items"][1:3] == [{}, {}]
    assert result["items"][3] == {
        "state_snapshot": {
            "trace_id": b"",
            "turn_index": 0,
            "conversation_state": b"",
            "input_refs": [],
            "tool_definitions": {"set_hash": "", "tool_names": []},
        }
    }


def test_texts_and_repeated_attribute_keys():
    """Strings of every width, and attribute keys that repeat across spans,
    differ in one byte, or share a length: each decodes to its own text."""
    pb = oracle()
    texts = ["", "a", "plain ascii", "café", "naïve → 😀", "ß" * 40, "k" * 41, "x\x00y", "\u00ff", "é" + "a" * 60]
    keys = [
        "gen_ai.request.model",
        "gen_ai.request.modeL",
        "gen_ai.response.model",
        "é.key",
        "k" * 40,
        "k" * 41,
        "",
        "a",
        "b",
        "user.id",
    ]
    env = pb.Envelope()
    for i in range(3):
        span = env.items.add().span
        span.name = texts[i + 3]
        for key, text in zip(keys, texts):
            span.extra.add(key=key, value=pb.AnyValue(string_value=text))
        span.events.add(name=texts[4], attributes=[pb.KeyValue(key=k, value=pb.AnyValue(int_value=i)) for k in keys])
    result = codec.decode_envelope_py(zstd(env.SerializeToString()))
    assert_same(result, envelope_ref(env))
    for item in result["items"]:
        assert [kv["key"] for kv in item["span"]["extra"]] == keys
        assert [kv["value"] for kv in item["span"]["extra"]] == texts
        assert [kv["key"] for kv in item["span"]["events"][0]["attributes"]] == keys


def test_span_without_status_or_transport():
    pb = oracle()
    env = pb.Envelope(items=[pb.EnvelopeItem(span=pb.Span(name="n"))])
    span = codec.decode_envelope_py(zstd(env.SerializeToString()))["items"][0]["span"]
    assert span["status"] == {} and "transport" not in span and "correlation" not in span


def test_empty_envelope_and_empty_frame():
    assert codec.decode_envelope_py(zstd(b"")) == {"header": {}, "items": []}


def test_concatenated_frames_merge():
    pb = oracle()
    first = pb.Envelope(
        header=pb.EnvelopeHeader(event_id="a", api_key="k"), items=[pb.EnvelopeItem(span=pb.Span(name="1"))]
    )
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
        (
            zstd(invalid_utf8_span_name()),
            PARSE + "Span.name: EnvelopeItem.payload: Envelope.items: invalid string value: data is not UTF-8 encoded",
        ),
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
