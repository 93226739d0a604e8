"""The vocabulary against the schema: vocabulary_tables() and every enum
conversion the encoder applies, checked against the enum descriptors of
proto/velmor/v1 compiled by grpcio-tools."""

from __future__ import annotations

import dataclasses
from types import SimpleNamespace as NS

import pytest
import zstandard

from envelope_graph import enum_number, make_envelope, make_span, oracle
from velmor_sdk import _velmor_native
from velmor_sdk.model import CaptureIntegrity, Correlation, Id, SpanContext, SpanLink, Transport

codec = _velmor_native.codec

DOC = (
    "The declared span vocabulary, as `{enum name: {velmor value: proto number}}`.\n"
    "\n"
    'This is what makes "proto is the single source of truth" (§6.6) checkable\n'
    "rather than aspirational. `OperationName` and `ToolExecutionType` are\n"
    "declared in `common.proto` and referenced by no message field in this schema\n"
    "version — deliberately, because both already travel as `Span.extra` keys and\n"
    "a typed field would double-carry them. Without an export like this the two\n"
    "registry enums would be unreachable from any test, `map_operation_name` and\n"
    "`map_tool_execution_type` would be dead code, and the Python enums could\n"
    "drift from the proto ones with nothing to notice.\n"
    "\n"
    'The tables are keyed by the VELMOR value (`"execute_tool"`), not the proto\n'
    "value name, because the velmor value is what actually reaches the wire today\n"
    "in `extra` — so a mismatch here is a mismatch a consumer would see."
)

PREFIXES = {
    "SpanKind": "SPAN_KIND",
    "StatusCode": "STATUS_CODE",
    "Direction": "DIRECTION",
    "Protocol": "PROTOCOL",
    "Modality": "MODALITY",
    "LinkReason": "LINK_REASON",
    "SnapshotType": "SNAPSHOT_TYPE",
    "CaptureSource": "CAPTURE_SOURCE",
    "ParentSource": "PARENT_SOURCE",
    "OperationName": "OPERATION_NAME",
    "ToolExecutionType": "TOOL_EXECUTION_TYPE",
    "Limitation": "LIMITATION",
}


def schema_values(enum: str) -> dict[str, int]:
    """value string -> number for the non-zero values, from the compiled schema."""
    prefix = PREFIXES[enum]
    values = getattr(oracle(), enum).DESCRIPTOR.values
    return {v.name[len(prefix) + 1 :].lower(): v.number for v in values if v.number != 0}


def test_every_schema_enum_is_covered():
    declared = {e.name for m in oracle().modules for e in m.DESCRIPTOR.enum_types_by_name.values()}
    assert declared == set(PREFIXES)
    assert {
        e
        for m in oracle().modules
        if m.DESCRIPTOR.name == "velmor/v1/common.proto"
        for e in m.DESCRIPTOR.enum_types_by_name
    } == {"OperationName", "ToolExecutionType"}


def test_tables_match_the_schema():
    tables = codec.vocabulary_tables()
    assert list(tables) == [
        "OperationName",
        "ToolExecutionType",
        "LinkReason",
        "SnapshotType",
        "Limitation",
        "ParentSource",
        "CaptureSource",
        "LimitationMeta",
    ]
    for enum in ("OperationName", "ToolExecutionType", "LinkReason", "SnapshotType", "ParentSource", "CaptureSource"):
        assert tables[enum] == schema_values(enum), enum
        assert list(tables[enum]) == list(schema_values(enum))  # fixed lists and walks both ascend
    limitations = schema_values("Limitation")
    assert limitations.pop("vocabulary_unmapped") == 9001
    assert tables["Limitation"] == limitations and len(limitations) == 42 and 9001 not in tables["Limitation"].values()
    assert tables["LimitationMeta"] == {"vocabulary_unmapped": 9001}
    assert tables["OperationName"]["execute_tool"] == 4
    assert tables is not codec.vocabulary_tables()


def test_documentation():
    assert codec.vocabulary_tables.__text_signature__ == "()"
    assert codec.vocabulary_tables.__doc__ == DOC
    with pytest.raises(TypeError):
        codec.vocabulary_tables(1)


# ---------------------------------------------------------------- conversions applied by the encoder


def encoded_span(**changes):
    span = dataclasses.replace(make_span(context=SpanContext(Id(b"t"), Id(b"s"))), **changes)
    raw = zstandard.ZstdDecompressor().decompressobj().decompress(codec.encode_envelope_py(make_envelope(spans=[span])))
    return oracle().Envelope.FromString(raw).items[0].span


# (enum, how a value string reaches the schema, how to read the number back)
CARRIERS = {
    "SpanKind": (lambda v: {"kind": NS(value=v)}, lambda s: s.kind),
    "StatusCode": (lambda v: {"status": NS(value=v)}, lambda s: s.status.code),
    "Protocol": (lambda v: {"transport": Transport(protocol=NS(value=v))}, lambda s: s.transport.protocol),
    "Direction": (lambda v: {"transport": Transport(direction=NS(value=v))}, lambda s: s.transport.direction),
    "Modality": (
        lambda v: {"transport": Transport(response_modality=NS(value=v))},
        lambda s: s.transport.response_modality,
    ),
    "CaptureSource": (lambda v: {"capture_sources": [NS(value=v)]}, lambda s: s.capture_sources[0]),
    "ParentSource": (lambda v: {"correlation": Correlation(strategy=v)}, lambda s: s.correlation.parent_source),
    "LinkReason": (lambda v: {"links": [SpanLink(Id(b"t"), Id(b"s"), v)]}, lambda s: s.links[0].reason),
    "Limitation": (
        lambda v: {"capture_integrity": CaptureIntegrity(limitations=[v])},
        lambda s: s.capture_integrity.limitation_codes[0],
    ),
}


@pytest.mark.parametrize("enum", sorted(CARRIERS))
def test_encoder_conversions_follow_the_schema(enum):
    build, read = CARRIERS[enum]
    zero = "unset" if enum == "StatusCode" else "unspecified"
    fallback = 9001 if enum == "Limitation" else 0
    cases = dict(schema_values(enum))
    cases |= {zero: 0, zero.upper(): 0, "": fallback, "no_such_value": fallback}
    cases |= {v.upper(): n for v, n in schema_values(enum).items()}
    cases[PREFIXES[enum].lower() + "_" + next(iter(schema_values(enum)))] = fallback  # already prefixed
    for value, number in cases.items():
        assert read(encoded_span(**build(value))) == number, (enum, value)


@pytest.mark.parametrize(
    ("value", "expected"),
    [("\u0131nternal", 1), ("\u017ferver", 3), ("cLiEnT", 2), ("internal ", 0), ("inter\u00adnal", 0)],
)
def test_full_unicode_upper_case(value, expected):
    # The oracle: Python's own full case mapping against the schema names.
    assert (enum_number("SpanKind", value) or 0) == expected
    assert encoded_span(kind=NS(value=value)).kind == expected


def test_names_back_from_numbers():
    pb = oracle()
    env = pb.Envelope()
    span = env.items.add().span
    span.capture_integrity.limitation_codes.extend([0, 21, 42, 43, 9001, -3])
    span.correlation.parent_source = 1
    for reason in (0, 5, 6, -1):
        span.links.add(reason=reason)
    data = zstandard.ZstdCompressor().compress(env.SerializeToString())
    result = codec.decode_envelope_py(data)["items"][0]["span"]
    assert result["capture_integrity"]["limitations"] == [
        "",
        "body_cap_exceeded",
        "otel_bridge_schema_unknown",
        "limitation_unrecognized_43",
        "vocabulary_unmapped",
        "limitation_unrecognized_-3",
    ]
    assert result["correlation"]["strategy"] == "contextvar"
    assert [link["reason"] for link in result["links"]] == [
        "",
        "cache_source",
        "link_reason_unrecognized_6",
        "link_reason_unrecognized_-1",
    ]
