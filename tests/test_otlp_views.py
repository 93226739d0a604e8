"""The unmasked OTLP encoders against the path through envelope structs.

Unmasked (pii_mode "off"), encode_otlp_traces and encode_otlp_requests read
the graph into views of its Python objects and write OTLP from them; masked,
they convert the graph into envelope structs, map those to OTLP structs and
mask them. With every redaction category disabled masking changes nothing,
so the two paths must agree exactly: the same bytes (or bodies and dropped
count), or the same exception after the same attribute reads in the same
order. Graphs are the hypothesis envelopes of test_envelope_wire plus edits
that matter to OTLP (span names from gen_ai facts, tool-call payload keys,
attribute lists the direct writer declines), under small attribute caps and
request bounds; probes raise, mutate (bytearray payloads included), collect
or re-enter at a chosen read.
"""

from __future__ import annotations

import enum
import gc

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from envelope_graph import sample_envelope
from test_envelope_wire import EVERY_CATEGORY, Probe, Run, envelopes, outcome, texts
from velmor_sdk import _velmor_native, model

codec = _velmor_native.codec
Limits = _velmor_native.Limits

LIMITS = st.sampled_from(
    [
        None,
        Limits(max_otlp_attribute_bytes=0),
        Limits(max_otlp_attribute_bytes=3),
        Limits(max_otlp_attribute_bytes=8, max_otlp_request_bytes=300),
        Limits(max_otlp_request_bytes=0),
        Limits(max_otlp_request_bytes=900),
        Limits(max_otlp_attribute_bytes=40, max_otlp_request_bytes=2000),
    ]
)

ENCODERS = {
    "traces": lambda env, mode, disabled, limits: codec.encode_otlp_traces(env, mode, disabled, limits),
    "requests": lambda env, mode, disabled, limits: codec.encode_otlp_requests(env, mode, disabled, limits),
    "plain requests": lambda env, mode, disabled, limits: codec.encode_otlp_requests(
        env, mode, disabled, limits, False
    ),
}

# Keys and values the OTLP mapping looks at, for `extra` and event attributes.
OTLP_KEYS = st.sampled_from(
    [
        "gen_ai.operation.name",
        "gen_ai.request.model",
        "gen_ai.response.model",
        "velmor.limitations",
        "velmor.input_data",
        "velmor.input_data.encoding",
        "k.encoding",
        "velmor.unmapped_limitation",
    ]
)
OTLP_VALUES = st.sampled_from(["chat", "Chat", "embeddings", "execute_tool", "", "m", "base64"]) | texts | st.booleans()
OTLP_PAIRS = st.lists(st.tuples(OTLP_KEYS | texts, OTLP_VALUES), max_size=5)
PAYLOADS = (
    st.binary(max_size=200) | st.binary(max_size=200).map(bytearray) | st.sampled_from([b"line\nline", b"\x00\xff"])
)


class LimitationCode(enum.Enum):
    BODY_CAP_EXCEEDED = "body_cap_exceeded"


LIMITATION_MEMBER = LimitationCode.BODY_CAP_EXCEEDED


class TextSubclass(str):
    pass


# (attribute path, values): edits applied to the first span that has the path.
OTLP_EDITS = {
    ("extra",): OTLP_PAIRS,
    ("gen_ai", "operation"): st.sampled_from(["chat", "text_completion", "execute_tool", "CHAT", "invoke_agent"]),
    ("gen_ai", "request_model"): st.none() | st.sampled_from(["", "gpt-4o", "m" * 50]),
    ("gen_ai", "response_model"): st.none() | st.sampled_from(["", "gpt-4o-2024-08-06"]),
    ("gen_ai", "finish_reasons"): st.none() | st.lists(texts, max_size=3),
    ("input_data",): PAYLOADS,
    ("output_data",): PAYLOADS,
    ("events",): st.just(None),  # the first event's attributes, below
    # Read and checked on both paths though OTLP has no place for them: a text
    # or a number instead of a member fails the same way on both.
    ("capture_sources",): st.lists(st.sampled_from([*model.CaptureSource, "adapter", 7]), max_size=3),
    # Texts with and without a number, repeated (the same str objects), a
    # member-like object, a str subclass, and items that are no text at all.
    ("capture_integrity", "limitations"): st.lists(
        st.sampled_from(
            ["body_cap_exceeded", "Not A Code", "", LIMITATION_MEMBER, TextSubclass("body_cap_exceeded"), 7, b"x"]
        ),
        max_size=4,
    ),
}


@st.composite
def otlp_envelopes(draw):
    """test_envelope_wire's envelopes with OTLP edits on top: a function building the same graph each time."""
    base = draw(envelopes())
    edits = draw(st.lists(st.sampled_from(sorted(OTLP_EDITS)).flatmap(lambda k: st.tuples(st.just(k), OTLP_EDITS[k]))))
    event_attributes = draw(OTLP_PAIRS)

    def build():
        env = base()
        build.edits = (base.edits, edits, event_attributes)
        for path, value in edits:
            for span in env.spans:
                target = span
                for name in path[:-1]:
                    target = getattr(target, name, None)
                if target is None:
                    continue
                if path == ("events",):
                    if span.events:
                        span.events[0].attributes = list(event_attributes)
                else:
                    setattr(target, path[-1], bytearray(value) if isinstance(value, bytearray) else value)
                break
        return env

    return build


def unmasked(encoder, limits):
    return lambda env: ENCODERS[encoder](env, "off", [], limits)


def through_structs(encoder, limits):
    return lambda env: ENCODERS[encoder](env, "mask", EVERY_CATEGORY, limits)


SETTINGS = settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@SETTINGS
@given(otlp_envelopes(), LIMITS, st.sampled_from(sorted(ENCODERS)))
def test_unmasked_output_or_exception_matches_the_struct_path(build, limits, encoder):
    assert outcome(unmasked(encoder, limits), build()) == outcome(through_structs(encoder, limits), build()), (
        build.edits
    )


class OtlpRun(Run):
    """A probed run whose mutation also rewrites bytearray payloads, and whose re-entry encodes OTLP."""

    def tick(self, name: str) -> None:
        if len(self.reads) + 1 == self.at and self.action in ("mutate", "reenter"):
            self.reads.append(name)
            for span in self.root.spans:
                for field in ("input_data", "output_data"):
                    value = getattr(span, field)
                    if isinstance(value, bytearray):
                        value[:] = bytes(len(value))  # in place: a view of the old bytes would see zeros
                span.extra = []
                span.name = "renamed"
                span.events.clear()
            if self.action == "reenter":
                inner = sample_envelope(3, 0, seed=11)
                assert unmasked("requests", None)(inner) == through_structs("requests", None)(inner)
            gc.collect()
            return
        super().tick(name)


def probed_outcome(encode, build, at: int, action: str):
    env = build()
    run = OtlpRun(at, action, env)
    return run.reads, outcome(encode, Probe(env, run))


@SETTINGS
@given(
    otlp_envelopes(),
    st.integers(1, 300),
    st.sampled_from(["raise", "mutate", "collect", "reenter", "none"]),
    LIMITS,
    st.sampled_from(sorted(ENCODERS)),
)
def test_reads_and_results_match_the_struct_path(build, at, action, limits, encoder):
    unmasked_run = probed_outcome(unmasked(encoder, limits), build, at, action)
    assert unmasked_run == probed_outcome(through_structs(encoder, limits), build, at, action)
    if action == "raise" and at <= len(unmasked_run[0]):
        assert unmasked_run[1] == (LookupError, f"read {at}: {unmasked_run[0][at - 1]}")


def test_payloads_stay_whole_while_the_graph_is_dropped():
    """The views outlive every other reference to the objects they show."""
    env = sample_envelope(40, 0, seed=5)
    for i, span in enumerate(env.spans):
        span.input_data = bytes([i]) * 5000
        span.name = "n" * 40 + str(i)
    expected = through_structs("requests", None)(env)

    class Dropping:
        def __init__(self, env):
            self.env = env

        @property
        def spans(self):
            spans, self.env.spans = self.env.spans, None
            return iter([spans.pop(0) for _ in range(len(spans))])

        @property
        def header(self):
            return self.env.header

    assert unmasked("requests", None)(Dropping(env)) == expected


class OverwritingHeader:
    """An envelope whose header, read last, overwrites a span's bytearray payload in place."""

    def __init__(self, env, payload: bytearray):
        self.spans = env.spans
        self._env = env
        self._payload = payload

    @property
    def header(self):
        self._payload[:] = bytes(len(self._payload))
        return self._env.header


def test_bytearray_payloads_are_taken_as_read():
    results = {}
    for path in ("off", "mask"):
        env = sample_envelope(2, 0, seed=5)
        payload = bytearray(b'{"messages":[]}' * 8)
        env.spans[1].output_data = payload
        encode = unmasked if path == "off" else through_structs
        results[path] = [encode(encoder, None)(OverwritingHeader(env, payload)) for encoder in sorted(ENCODERS)]
    assert results["off"] == results["mask"]


def _exports_in_a_row():
    """Exports of very different sizes one after the other: spans with nothing
    cut (most of a large export), binary payloads that travel as base64, and
    payloads cut under a small cap."""
    large = sample_envelope(300, 0, seed=21)
    for i, span in enumerate(large.spans):
        span.input_data = (b'{"q":"%d"}' % i) * 400  # about 4 KiB each: 1.2 MiB of spans
        span.output_data = bytes(range(256)) * (i % 3)  # base64, with its companion attribute
    small = sample_envelope(2, 0, seed=22)
    return [
        (large, None),
        (small, None),
        (large, Limits(max_otlp_attribute_bytes=100)),
        (sample_envelope(1, 0, seed=23), None),
        (large, Limits(max_otlp_request_bytes=200_000)),
    ]


def test_exports_in_a_row_on_one_thread_match_the_struct_path():
    """What a thread keeps from one export for the next shows nothing of the last one."""
    for env, limits in _exports_in_a_row():
        for encoder in sorted(ENCODERS):
            assert unmasked(encoder, limits)(env) == through_structs(encoder, limits)(env), (encoder, limits)


def _letters(size: int, start: int) -> str:
    return "".join(chr(ord("a") + (start + i) % 26) for i in range(size))


def test_keys_and_values_of_every_short_length_match_the_struct_path():
    """Keys, texts, ids and payloads around the lengths where copies and
    one-byte lengths change form, each with distinct letters so a misplaced
    byte shows."""
    lengths = [0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 100, 116, 121, 122, 123, 127, 128, 129]
    env = sample_envelope(2, 0, seed=24)
    first, second = env.spans
    first.extra = [(_letters(k, k), _letters(v, v + 1)) for k in lengths for v in lengths if k + v < 260]
    for span, payload in ((first, b"x"), (second, b"\x00")):
        span.input_data = payload * 121
        span.output_data = payload * 5
    for encoder in sorted(ENCODERS):
        assert unmasked(encoder, None)(env) == through_structs(encoder, None)(env), encoder
