"""Masking through the encoders: pii_mode / pii_disabled in encode_envelope_py,
encode_otlp_traces and encode_otlp_requests.

Envelope bytes are read back with decode_envelope_py, OTLP bodies with the
published opentelemetry-proto messages. The engine itself (patterns,
validators, overlaps, the differential test against `re`) is tested in
tests/cpp/test_pii*.cpp.
"""

from __future__ import annotations

import base64
import gzip
import threading

import pytest
import zstandard
from opentelemetry.proto.collector.trace.v1 import trace_service_pb2 as ts

from envelope_graph import (
    make_envelope,
    make_header,
    make_resource,
    make_sdk,
    make_snapshot,
    make_span,
    oracle,
    sample_envelope,
)
from velmor_sdk import _velmor_native
from velmor_sdk.model import (
    Envelope,
    HttpInfo,
    Id,
    InputRef,
    Span,
    SpanContext,
    SpanEvent,
    ToolDefinition,
    ToolSet,
    Transport,
)

codec = _velmor_native.codec

EMAIL = "write to jane.doe@example.com today"
EMAIL_MASKED = "write to [EMAIL] today"
UNKNOWN = (
    'unknown PII category: "Email" (known: email, phone_number, credit_card, us_ssn, ip_address, '
    "us_bank_routing, iban, secret)"
)


def span(**changes) -> Span:
    return make_span(context=SpanContext(Id(b"\x01" * 16), Id(b"\x02" * 8)), **changes)


def envelope(*spans: Span, **changes) -> Envelope:
    return make_envelope(spans=list(spans), **changes)


def decoded_spans(data: bytes) -> list[dict]:
    return [item["span"] for item in codec.decode_envelope_py(data)["items"] if "span" in item]


def extra(decoded_span: dict) -> dict:
    return {kv["key"]: kv["value"] for kv in decoded_span.get("extra", [])}


def otlp_spans(body: bytes):
    request = ts.ExportTraceServiceRequest.FromString(body)
    return [s for rs in request.resource_spans for ss in rs.scope_spans for s in ss.spans]


def attrs(otlp_span) -> list[tuple[str, object]]:
    out = []
    for kv in otlp_span.attributes:
        kind = kv.value.WhichOneof("value")
        out.append((kv.key, getattr(kv.value, kind) if kind else None))
    return out


def encode_otlp(env, *args, **kwargs) -> bytes:
    return codec.encode_otlp_traces(env, *args, **kwargs)


def encode_otlp_split(env, *args, **kwargs) -> bytes:
    bodies, dropped = codec.encode_otlp_requests(env, *args, **kwargs)
    assert dropped == 0 and len(bodies) == 1
    return gzip.decompress(bodies[0])


ENCODERS = [codec.encode_envelope_py, codec.encode_otlp_traces, codec.encode_otlp_requests]


# ---------------------------------------------------------------- envelope path


def test_envelope_span_masked_and_marked():
    env = envelope(
        span(
            name="call (555) 123-4567",
            extra=[("note", EMAIL), ("count", 3), ("jane@example.com", "key kept"), ("ok", True)],
            input_data=b"card 4111 1111 1111 1111",
            output_data=bytearray(b"ssn 123-45-6789"),
            transport=Transport(http=HttpInfo("POST", "https://x/?ip=10.0.0.1", 200)),
            events=[SpanEvent("mail jane@example.com", 5, [("iban", "GB82WEST12345698765432")])],
        ),
        span(name="nothing to mask", extra=[("n", 1)]),
    )
    masked, clean = decoded_spans(codec.encode_envelope_py(env, "mask"))
    assert masked["name"] == "call [PHONE]"
    assert extra(masked)["note"] == EMAIL_MASKED
    assert extra(masked)["count"] == 3 and extra(masked)["ok"] is True
    assert extra(masked)["jane@example.com"] == "key kept"  # keys are never masked
    assert masked["input_data"] == b"card ****-****-****-1111"
    assert masked["output_data"] == b"ssn [SSN]"
    assert masked["transport"]["http"]["url"] == "https://x/?ip=[IP_ADDRESS]"
    assert masked["events"][0]["name"] == "mail [EMAIL]"
    assert masked["events"][0]["attributes"] == [{"key": "iban", "value": "[IBAN]"}]
    assert masked["capture_integrity"]["redacted"] is True
    # Nothing found: an absent capture_integrity stays absent.
    assert "capture_integrity" not in clean or clean["capture_integrity"] is None


def test_envelope_bytes_that_are_not_utf8_stay():
    data = b"card 4111 1111 1111 1111 \xff\xfe"
    (decoded,) = decoded_spans(codec.encode_envelope_py(envelope(span(input_data=data)), "mask"))
    assert decoded["input_data"] == data
    assert "capture_integrity" not in decoded or decoded["capture_integrity"] is None


def test_envelope_header_and_snapshots():
    secret_key = "sk-abcdefghijklmnopqrstuvwxyz0123"
    header = make_header(
        sdk=make_sdk(shell="bash jane@example.com", adapters=["openai", "a@b.io"]),
        event_id="evt jane@example.com",
        api_key=secret_key,
        resource=make_resource(service_name="svc jane@example.com"),
    )
    snapshot = make_snapshot(
        trace_id=Id(b"\x03" * 16),
        span_id=Id(b"\x04" * 8),
        conversation_state=b'{"user": "jane@example.com"}',
        attributes=[("who", EMAIL)],
        input_refs=[InputRef("prompt", "sha256:abc", "blob://jane@example.com")],
        tool_definitions=ToolSet("set", [ToolDefinition("search", b'{"ip": "10.0.0.1"}', EMAIL)]),
    )
    env = make_envelope(spans=[], state_snapshots=[snapshot], header=header)
    # The full schema, read with protobuf's runtime (the decoded dict is a summary).
    data = zstandard.ZstdDecompressor().decompressobj().decompress(codec.encode_envelope_py(env, "mask"))
    decoded = oracle().Envelope.FromString(data)
    h = decoded.header
    assert h.api_key == secret_key
    assert h.event_id == "evt [EMAIL]"
    assert h.resource.service_name == "svc [EMAIL]"
    assert h.sdk.shell == "bash [EMAIL]" and list(h.sdk.adapters) == ["openai", "[EMAIL]"]
    (item,) = decoded.items
    s = item.state_snapshot
    assert s.conversation_state == b'{"user": "[EMAIL]"}'
    assert s.attributes[0].key == "who" and s.attributes[0].value.string_value == EMAIL_MASKED
    assert s.input_refs[0].blob_ref == "blob://[EMAIL]"
    tool = s.tool_definitions.tools[0]
    assert tool.parameters_schema == b'{"ip": "[IP_ADDRESS]"}' and tool.description == EMAIL_MASKED


def test_mode_off_changes_nothing():
    env = sample_envelope(spans=4, snapshots=2)
    env.spans[0].extra.append(("note", EMAIL))
    plain = codec.encode_envelope_py(env)
    for disabled in ([], ["email"], ["no such category"], ("Email", "x")):
        assert codec.encode_envelope_py(env, "off", disabled) == plain
    assert codec.encode_envelope_py(env, "mask") != plain


# ---------------------------------------------------------------- pii_disabled


@pytest.mark.parametrize("encoder", ENCODERS, ids=lambda f: f.__name__)
def test_pii_disabled_is_checked_in_mask_mode(encoder):
    env = envelope(span(extra=[("note", EMAIL)]))
    with pytest.raises(ValueError) as raised:
        encoder(env, "mask", ["secret", "Email"])
    assert str(raised.value) == UNKNOWN
    with pytest.raises(ValueError, match=r'^unknown PII category: "e\\"mail" \(known: '):
        encoder(env, "mask", ['e"mail'])
    with pytest.raises(TypeError, match="argument 'pii_disabled'"):
        encoder(env, "mask", "email")
    # Duplicates and order do not matter; a tuple is a sequence too.
    encoder(env, "mask", ("secret", "email", "secret"))
    encoder(env, "off", ["Email"])


def test_pii_disabled_leaves_those_categories():
    env = envelope(span(extra=[("a", EMAIL), ("b", "ssn 123-45-6789"), ("c", "AKIAIOSFODNN7EXAMPLE")]))
    (decoded,) = decoded_spans(codec.encode_envelope_py(env, "mask", ["email", "secret"]))
    assert extra(decoded) == {"a": EMAIL, "b": "ssn [SSN]", "c": "AKIAIOSFODNN7EXAMPLE"}
    (decoded,) = decoded_spans(codec.encode_envelope_py(env, "mask", ()))
    assert extra(decoded) == {"a": EMAIL_MASKED, "b": "ssn [SSN]", "c": "[SECRET]"}


# ---------------------------------------------------------------- OTLP path


@pytest.mark.parametrize("encode", [encode_otlp, encode_otlp_split])
def test_otlp_span_masked_and_marked(encode):
    env = envelope(
        span(
            name="chat with jane@example.com",
            extra=[("note", EMAIL), ("jane@example.com", "key kept")],
            input_data=b"card 4111 1111 1111 1111",
            status_message="failed for 10.0.0.1",
        ),
        span(name="clean"),
        header=make_header(resource=make_resource(service_name="svc jane@example.com")),
    )
    body = encode(env, "mask")
    masked, clean = otlp_spans(body)
    values = dict(attrs(masked))
    assert masked.name == "chat with [EMAIL]"
    assert values["note"] == EMAIL_MASKED
    assert values["jane@example.com"] == "key kept"
    assert values["velmor.input_data"] == "card ****-****-****-1111"
    assert masked.status.message == "failed for [IP_ADDRESS]"
    assert attrs(masked)[-1] == ("velmor.redacted", True)
    assert "velmor.redacted" not in dict(attrs(clean))
    # The resource is masked, but marks no span.
    request = ts.ExportTraceServiceRequest.FromString(body)
    resource = {kv.key: kv.value.string_value for kv in request.resource_spans[0].resource.attributes}
    assert resource["service.name"] == "svc [EMAIL]"


def test_otlp_mode_off_and_unmasked_bytes():
    env = envelope(span(extra=[("note", EMAIL)], input_data=b"card 4111 1111 1111 1111 \xff"))
    assert codec.encode_otlp_traces(env, "off", ["bogus"]) == codec.encode_otlp_traces(env)
    (s,) = otlp_spans(codec.encode_otlp_traces(env, "mask"))
    values = dict(attrs(s))
    assert values["note"] == EMAIL_MASKED
    # Not UTF-8: left unmasked, then carried as base64 by the stripping step.
    assert base64.b64decode(values["velmor.input_data"]) == b"card 4111 1111 1111 1111 \xff"
    assert values["velmor.input_data.encoding"] == "base64"


# ---------------------------------------------------------------- threads


def test_threads_encode_concurrently_with_one_engine():
    envs = []
    for i in range(8):
        env = sample_envelope(spans=20, snapshots=2, seed=i)
        for j, s in enumerate(env.spans):
            s.extra.append(("note", f"user{j}@example.com called +1 555-123-{4000 + j} from 10.0.{i}.{j}"))
            s.input_data = (EMAIL * 200).encode()
        envs.append(env)
    expected = [codec.encode_envelope_py(env, "mask") for env in envs]
    results: list[list[bytes]] = [[] for _ in envs]
    errors: list[BaseException] = []

    def work(k: int) -> None:
        try:
            for _ in range(5):
                results[k].append(codec.encode_envelope_py(envs[k], "mask"))
        except BaseException as error:  # pragma: no cover - reported below
            errors.append(error)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for k, got in enumerate(results):
        assert got == [expected[k]] * 5
    (first, *_) = decoded_spans(expected[0])
    assert extra(first)["note"] == "[EMAIL] called [PHONE] from [IP_ADDRESS]"
