"""The unmasked envelope encoder against the encoder that builds envelope structs.

Unmasked (pii_mode "off"), encode_envelope_py writes the velmor.v1 wire form
while it reads the graph; masked, it converts the graph into envelope
structs, masks them and serializes them. With every redaction category
disabled, masking changes nothing, so the two paths must agree exactly on
every graph: the same bytes, or the same exception after the same attribute
reads in the same order. Graphs come from hypothesis: realistic envelopes
with edited values (out-of-range numbers, odd floats, unmapped vocabulary,
bytes given as bytearray or lists, None where allowed or not), read through
a probe that logs every attribute read and can raise, mutate the graph or
re-enter the encoder at a chosen read.
"""

from __future__ import annotations

import copy
import enum
import gc
import math

import pytest
import zstandard
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from envelope_graph import ToolType, graph_to_pb, sample_envelope
from velmor_sdk import _velmor_native, model

codec = _velmor_native.codec
Limits = _velmor_native.Limits

EVERY_CATEGORY = ["email", "phone_number", "credit_card", "us_ssn", "ip_address", "us_bank_routing", "iban", "secret"]


def unmasked(env, limits=None):
    return codec.encode_envelope_py(env, "off", [], limits)


def through_structs(env, limits=None):
    return codec.encode_envelope_py(env, "mask", EVERY_CATEGORY, limits)


# ---------------------------------------------------------------- value strategies

i32 = st.integers(-(2**31), 2**31 - 1) | st.integers(-(2**40), 2**40)
i64 = st.integers(-(2**63), 2**63 - 1) | st.integers(-(2**70), 2**70)
u64 = st.integers(0, 2**64 - 1) | st.just(-1) | st.just(2**64)
numbers = st.floats(allow_nan=True, allow_infinity=True) | st.sampled_from([0.0, -0.0, 1e-45, 3.5e38, 1e39])
texts = st.text(max_size=40) | st.sampled_from(["", "é", "\U0001f600" * 3, "x" * 300])


def byte_values():
    data = st.binary(max_size=300)
    return data | data.map(bytearray) | st.lists(st.integers(0, 255), max_size=20) | st.just("refused str")


def identifiers():
    return st.builds(model.Id, byte_values())


pair_values = st.booleans() | i64 | numbers | texts | st.sampled_from([None, b"bytes", [1], 2**70, -(2**63) - 1])
pairs = st.lists(st.tuples(texts, pair_values), max_size=6)
limitations = st.lists(
    st.sampled_from(["body_cap_exceeded", "unspecified", "vocabulary_unmapped", "Not A Code", "", "BODY_CAP_EXCEEDED"]),
    max_size=5,
)


class Role(enum.Enum):
    FIRST = "first"


# Where an edit goes, and the values it may put there.
EDITS = {
    ("span", "name"): texts,
    ("span", "status_message"): texts,
    ("span", "kind"): st.sampled_from(list(model.SpanKind)) | st.just(Role.FIRST),
    ("span", "start_time_ns"): u64,
    ("span", "input_data"): byte_values(),
    ("span", "output_data"): byte_values(),
    ("span", "parent_span_id"): st.none() | identifiers(),
    ("span", "error_type"): st.none() | texts,
    ("span", "server_port"): st.none() | i32,
    ("span", "capture_sources"): st.lists(st.sampled_from(list(model.CaptureSource)), max_size=4),
    ("span", "extra"): pairs,
    ("span", "gen_ai"): st.none(),
    ("span", "transport"): st.none(),
    ("span", "capture_integrity"): st.none(),
    ("span", "events"): st.just([]),
    ("gen_ai", "operation"): texts | st.none(),
    ("gen_ai", "input_tokens"): st.none() | i64,
    ("gen_ai", "temperature"): st.none() | numbers,
    ("gen_ai", "top_k"): st.none() | i64,
    ("gen_ai", "stream"): st.none() | st.booleans() | st.just(1),
    ("gen_ai", "stop_sequences"): st.none() | st.lists(texts, max_size=4) | st.just("refused"),
    ("gen_ai", "output_type"): st.none() | texts,
    ("transport", "request_size"): i32,
    ("transport", "protocol"): st.sampled_from(list(model.Protocol)),
    ("transport", "grpc"): st.none() | st.builds(model.GrpcInfo, texts, texts, st.none() | i32, st.none() | i32),
    ("transport", "websocket"): st.none() | st.builds(model.WebSocketInfo, i32, texts),
    ("transport", "mcp"): st.none() | st.builds(model.McpInfo, texts, st.none() | texts),
    ("transport", "sse"): st.none() | st.builds(model.SseInfo, st.none() | texts),
    ("transport", "a2a"): st.none() | st.builds(model.A2aInfo, texts, texts),
    ("transport", "http"): st.none() | st.builds(model.HttpInfo, texts, texts, i32),
    ("timing", "ttfb_ms"): numbers,
    ("integrity", "limitations"): limitations,
    ("integrity", "dropped_chunk_count"): i32,
    ("integrity", "truncated"): st.booleans() | st.just(0),
    ("correlation", "strategy"): st.none() | st.sampled_from(["unit_alias", "contextvar", "nonsense"]),
    ("correlation", "confidence"): numbers,
    ("correlation", "active_span_id_at_capture"): st.none() | identifiers(),
    ("event", "name"): texts,
    ("event", "attributes"): pairs,
    ("snapshot", "snapshot_type"): texts | st.sampled_from(["span_end", "SPAN_END"]),
    ("snapshot", "conversation_state"): byte_values(),
    ("snapshot", "attributes"): pairs,
    ("snapshot", "turn_index"): i32,
    ("snapshot", "tool_definitions"): st.none(),
    ("tool_definition", "type"): st.none() | texts | st.just(ToolType.FUNCTION),
    ("tool_definition", "parameters_schema"): byte_values(),
    ("header", "event_id"): texts,
    ("header", "sent_at_ns"): u64,
    ("header", "resource"): st.none(),
    ("sdk", "adapters"): st.lists(texts, max_size=3),
}


def targets(env, where: str) -> list:
    spans = env.spans
    if where == "span":
        return spans
    if where in ("gen_ai", "transport", "correlation"):
        return [getattr(s, where) for s in spans if getattr(s, where) is not None]
    if where == "timing":
        return [s.transport.timing for s in spans if s.transport is not None]
    if where == "integrity":
        return [s.capture_integrity for s in spans if s.capture_integrity is not None]
    if where == "event":
        return [e for s in spans for e in s.events]
    if where == "snapshot":
        return env.state_snapshots
    if where == "tool_definition":
        return [t for s in env.state_snapshots if s.tool_definitions for t in s.tool_definitions.tools]
    if where == "header":
        return [env.header]
    return [env.header.sdk]


@st.composite
def envelopes(draw):
    """A function building the same edited envelope each time it is called."""
    shape = (draw(st.integers(0, 4)), draw(st.integers(0, 2)), draw(st.integers(0, 1000)))
    edits = draw(
        st.lists(
            st.tuples(st.sampled_from(sorted(EDITS)), st.integers(0, 7)).flatmap(
                lambda t: st.tuples(st.just(t[0]), st.just(t[1]), EDITS[t[0]])
            ),
            max_size=6,
        )
    )

    def build():
        env = sample_envelope(*shape)
        build.edits = edits
        for (where, name), index, value in edits:
            found = targets(env, where)
            if found:
                setattr(found[index % len(found)], name, value() if callable(value) else _copy(value))
        return env

    return build


def _copy(value):
    """A fresh copy of a mutable value, so that each build gets its own."""
    if isinstance(value, list):
        return [_copy(v) for v in value]
    if isinstance(value, bytearray):
        return bytearray(value)
    return value


def outcome(encode, env):
    try:
        return ("bytes", encode(env))
    except Exception as e:  # noqa: BLE001 - the exception itself is compared
        return (type(e), str(e))


SETTINGS = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@SETTINGS
@given(envelopes(), st.sampled_from([None, Limits(zstd_level=1), Limits(zstd_level=-5), Limits(zstd_level=19)]))
def test_unmasked_bytes_or_exception_match_the_struct_path(build, limits):
    assert outcome(lambda e: unmasked(e, limits), build()) == outcome(lambda e: through_structs(e, limits), build())


def signed_zero_or_nan(value) -> bool:
    """Floats whose wire form is the encoder's own choice: -0.0 is left out
    like 0.0 (also a negative value that a single-precision field rounds to
    -0.0), and a single-precision NaN is written as the quiet NaN."""
    if isinstance(value, float):
        return math.isnan(value) or (math.copysign(1, value) < 0 and -value <= 2.0**-150)
    if isinstance(value, (list, tuple)):
        return any(signed_zero_or_nan(v) for v in value)
    return False


@SETTINGS
@given(envelopes())
def test_unmasked_serialization_matches_protobuf(build):
    """Where the independent oracle accepts the graph, its serialization is ours byte for byte."""
    build()
    if any(signed_zero_or_nan(value) for _, _, value in build.edits):
        return
    try:
        expected = graph_to_pb(build()).SerializeToString()
    except Exception:  # noqa: BLE001 - values the oracle does not take (bytes as lists, bad ranges)
        return
    result = outcome(unmasked, build())
    if result[0] == "bytes":
        assert zstandard.ZstdDecompressor().decompressobj().decompress(result[1]) == expected, build.edits


# ---------------------------------------------------------------- graphs that act while being read


class Run:
    """One encoding through probes: the reads in order, and what happens at read `at`."""

    def __init__(self, at: int, action: str, root):
        self.reads: list[str] = []
        self.at = at
        self.action = action
        self.root = root

    def tick(self, name: str) -> None:
        self.reads.append(name)
        if len(self.reads) != self.at:
            return
        if self.action == "raise":
            raise LookupError(f"read {self.at}: {name}")
        if self.action == "mutate":
            for span in self.root.spans:
                span.name = "renamed"
                span.events.clear()
                if span.transport is not None:
                    span.transport.http = None
            self.root.state_snapshots.clear()
            self.root.header.event_id = "changed"
        elif self.action == "collect":
            gc.collect()
        elif self.action == "reenter":
            inner = sample_envelope(3, 1, seed=11)
            assert unmasked(inner) == through_structs(inner)


class Probe:
    """A graph object read through __getattribute__: every read is logged."""

    __slots__ = ("_target", "_run")

    def __init__(self, target, run: Run):
        object.__setattr__(self, "_target", target)
        object.__setattr__(self, "_run", run)

    def __getattribute__(self, name: str):
        run = object.__getattribute__(self, "_run")
        run.tick(name)
        return probed(getattr(object.__getattribute__(self, "_target"), name), run)


def probed(value, run: Run):
    if value is None or isinstance(value, (str, bytes, bytearray, int, float, enum.Enum)):
        return value
    if isinstance(value, list):
        return [probed(v, run) for v in value]
    if isinstance(value, tuple):
        return tuple(probed(v, run) for v in value)
    return Probe(value, run)


def probed_outcome(encode, build, at: int, action: str):
    env = build()
    run = Run(at, action, env)
    return run.reads, outcome(encode, Probe(env, run))


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(envelopes(), st.integers(1, 400), st.sampled_from(["raise", "mutate", "collect", "reenter", "none"]))
def test_reads_and_results_match_the_struct_path(build, at, action):
    unmasked_run = probed_outcome(unmasked, build, at, action)
    assert unmasked_run == probed_outcome(through_structs, build, at, action)
    if action == "raise" and at <= len(unmasked_run[0]):
        assert unmasked_run[1] == (LookupError, f"read {at}: {unmasked_run[0][at - 1]}")


def test_probe_sees_every_read_of_a_full_graph():
    """The probe itself works: a complete graph is read in table order, header last."""
    reads, result = probed_outcome(unmasked, lambda: sample_envelope(1, 1), 0, "none")
    assert result[0] == "bytes"
    assert reads[:4] == ["spans", "context", "trace_id", "value"]
    assert reads[-4:] == ["resource", "service_name", "release", "environment"]
    assert "state_snapshots" in reads and reads.index("state_snapshots") < reads.index("header")


def test_large_header_and_many_items_agree():
    """A header beyond the room kept for it in front of the items, and items past the first buffer sizes."""
    env = sample_envelope(300, 20)
    env.header.sdk.adapters = [f"adapter-{i}" * 8 for i in range(200)]
    env.header.event_id = "e" * 5000
    env.spans[7].input_data = bytes(range(256)) * 4096
    assert unmasked(env) == through_structs(env)
    expected = graph_to_pb(env).SerializeToString()
    assert zstandard.ZstdDecompressor().decompressobj().decompress(unmasked(env)) == expected


def test_nan_and_negative_zero_keep_their_bits():
    env = sample_envelope(1, 0)
    env.spans[0].gen_ai.temperature = -0.0
    env.spans[0].gen_ai.top_p = math.nan
    env.spans[0].transport.timing.ttfb_ms = -0.0
    env.spans[0].extra = [("nan", math.nan), ("neg", -0.0)]
    assert unmasked(env) == through_structs(env)


class Meddler:
    """An integer whose __index__ changes the list it sits in, once."""

    def __init__(self, change):
        self.change = change
        self.done = False

    def __index__(self) -> int:
        if not self.done:
            self.done = True
            self.change()
        return 7


# How the pairs list is changed while its first pair's value is converted,
# and the keys Python's own iteration over the changed list visits.
LIST_CHANGES = [
    ("cleared", lambda pairs: pairs.clear(), ["a"]),
    ("truncated", lambda pairs: pairs.__delitem__(slice(2, None)), ["a", "b"]),
    ("grown", lambda pairs: pairs.append(("z", 9)), ["a", "b", "c", "z"]),
    ("front removed", lambda pairs: pairs.pop(0), ["a", "c"]),
    ("replaced", lambda pairs: pairs.__setitem__(1, ("r", 5)), ["a", "r", "c"]),
]


@pytest.mark.parametrize("change, keys", [(c, k) for _, c, k in LIST_CHANGES], ids=[n for n, _, _ in LIST_CHANGES])
@pytest.mark.parametrize("encode", [unmasked, through_structs], ids=["unmasked", "structs"])
def test_a_list_changed_while_it_is_read_is_walked_as_python_walks_it(encode, change, keys):
    env = sample_envelope(1, 0)
    span = env.spans[0]
    span.gen_ai = span.agent = span.tool = None
    pairs = [("a", None), ("b", 2), ("c", 3)]
    pairs[0] = ("a", Meddler(lambda: change(pairs)))
    span.extra = pairs
    extra = codec.decode_envelope_py(encode(env))["items"][0]["span"]["extra"]
    assert [kv["key"] for kv in extra] == keys
    assert extra[0]["value"] == 7


SPAN_LIST_CHANGES = {
    "cleared": lambda spans, make: spans.clear(),
    "truncated": lambda spans, make: spans.__delitem__(slice(2, None)),
    "grown": lambda spans, make: spans.extend([make("y"), make("z")]),
    "front removed": lambda spans, make: spans.pop(0),
    "next ones replaced": lambda spans, make: spans.__setitem__(slice(1, 3), [make("r"), make("s")]),
    "all but the first dropped and refilled": lambda spans, make: spans.__setitem__(slice(1, None), [make("t")]),
}


@pytest.mark.parametrize("change", SPAN_LIST_CHANGES.values(), ids=SPAN_LIST_CHANGES.keys())
@pytest.mark.parametrize("container", [list, tuple])
def test_the_span_list_changed_while_a_span_is_read_is_walked_as_python_walks_it(change, container):
    template = sample_envelope(1, 0).spans[0]

    def make(name):
        span = copy.copy(template)
        span.name = name
        return span

    spans = [make(name) for name in "abcde"]
    expected_walk = list(spans)
    spans[0].start_time_ns = Meddler(lambda: change(expected_walk, make))
    # Python's own walk over the same change: by index, the size read again each time.
    walked, i = [], 0
    while i < len(expected_walk):
        span = expected_walk[i]
        if i == 0:
            span.start_time_ns.__index__()
        walked.append(span.name)
        i += 1
    spans[0].start_time_ns = Meddler(lambda: change(spans, make))
    env = sample_envelope(0, 0)
    env.spans = spans if container is list else tuple(spans)
    names = [item["span"]["name"] for item in codec.decode_envelope_py(unmasked(env))["items"]]
    assert names == (walked if container is list else list("abcde"))
