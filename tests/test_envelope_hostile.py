"""The encoders against envelope graphs that fight back.

Python code runs inside every attribute read, `__index__`, `__float__`,
`__iter__`, `__len__` and `__getitem__` the conversion makes. Here that code
shrinks, grows and rewires the graph, collects garbage, lets another thread
run or re-enters the encoder, at the moment the conversion is reading. Every
encoder must then return a result or raise an ordinary exception; a crash
(or, under the ASan build, a memory error) is the failure.

VELMOR_HOSTILE_EXAMPLES raises the number of generated graphs for long runs.
"""

from __future__ import annotations

import dataclasses
import enum
import gc
import os
import random
import threading
import types

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from velmor_sdk import _velmor_native, model

codec = _velmor_native.codec
Limits = _velmor_native.Limits

ENCODERS = {
    "envelope": codec.encode_envelope_py,
    "otlp_traces": codec.encode_otlp_traces,
    "otlp_requests": codec.encode_otlp_requests,
}


def ids() -> model.SpanContext:
    return model.SpanContext(model.Id(b"\x01" * 16), model.Id(b"\x02" * 8))


def envelope_of(spans=(), snapshots=()) -> model.Envelope:
    header = model.EnvelopeHeader(model.SdkInfo(adapters=["httpx"]), "event-1")
    return model.Envelope(header, list(spans), list(snapshots))


# ---------------------------------------------------------------- a list that shrinks under the reader


def shrinking_bytes():
    """100 byte values whose first item empties the list when converted."""
    data = [0] * 100

    class Shrink:
        def __index__(self):
            data.clear()
            return 0

    data[0] = Shrink()
    return data


def place_in_span(where):
    span = model.Span(ids(), "s", 1, 2)
    if where == "input_data":
        span.input_data = shrinking_bytes()
    elif where == "output_data":
        span.output_data = shrinking_bytes()
    elif where == "trace_id":
        span.context.trace_id = model.Id(shrinking_bytes())
    elif where == "parent_span_id":
        span.parent_span_id = model.Id(shrinking_bytes())
    elif where == "link":
        span.links = [model.SpanLink(model.Id(shrinking_bytes()), model.Id(b"\x03" * 8))]
    elif where == "correlation":
        span.correlation = model.Correlation(active_span_id_at_capture=model.Id(shrinking_bytes()))
    return envelope_of([span])


def place_in_snapshot(where):
    snapshot = model.StateSnapshot(model.Id(b"\x01" * 16), model.Id(b"\x02" * 8), 5)
    if where == "conversation_state":
        snapshot.conversation_state = shrinking_bytes()
    elif where == "parameters_schema":
        snapshot.tool_definitions = model.ToolSet("h", [model.ToolDefinition("t", shrinking_bytes())])
    return envelope_of([], [snapshot])


SPAN_PLACES = ["input_data", "output_data", "trace_id", "parent_span_id", "link", "correlation"]
SNAPSHOT_PLACES = ["conversation_state", "parameters_schema"]


@pytest.mark.parametrize("encoder", ENCODERS)
@pytest.mark.parametrize("where", SPAN_PLACES)
def test_a_byte_list_that_shrinks_while_read_is_read_as_it_was(encoder, where):
    ENCODERS[encoder](place_in_span(where))
    if encoder == "envelope":
        span = codec.decode_envelope_py(codec.encode_envelope_py(place_in_span(where)))["items"][0]["span"]
        if where in ("input_data", "output_data"):
            assert span[where] == bytes(100)


@pytest.mark.parametrize("where", SNAPSHOT_PLACES)
def test_a_byte_list_that_shrinks_while_read_in_a_snapshot(where):
    snapshot = codec.decode_envelope_py(codec.encode_envelope_py(place_in_snapshot(where)))["items"][0]
    if where == "conversation_state":
        assert snapshot["state_snapshot"]["conversation_state"] == bytes(100)


def test_limits_keywords_survive_an_index_that_empties_their_dict():
    # Only the keyword dict holds the second value; the first value's
    # __index__ empties that dict and refills the freed memory.
    class Marker:
        def __index__(self):
            return 7

    class Other:
        def __index__(self):
            return 99

    kept = []

    class Clear:
        def __index__(self):
            for o in gc.get_objects():
                if type(o) is dict and type(o.get("max_decoded_bytes")) is Marker:
                    o.clear()
            kept.extend(Other() for _ in range(200))
            return 5

    for _ in range(3):
        limits = Limits(**{"max_body_bytes": Clear(), "max_decoded_bytes": Marker()})
        assert (limits.max_body_bytes, limits.max_decoded_bytes) == (5, 7)


class Renamed(enum.Enum):
    """Its `value` property answers for the member: the encoders must ask it."""

    CLIENT = "client"

    @property
    def value(self):
        return "server"


@pytest.mark.parametrize("kind", [Renamed.CLIENT, model.SpanKind.SERVER])
def test_an_enum_that_overrides_value_is_read_through_its_property(kind):
    span = model.Span(ids(), "s", 1, 2, kind=kind)
    decoded = codec.decode_envelope_py(codec.encode_envelope_py(envelope_of([span])))
    plain = model.Span(ids(), "s", 1, 2, kind=model.SpanKind.SERVER)
    assert decoded == codec.decode_envelope_py(codec.encode_envelope_py(envelope_of([plain])))


def renamed_by_property(cls):
    cls.name = property(lambda self: "changed")


def renamed_by_getattribute(cls):
    cls.__getattribute__ = lambda self, n: "changed" if n == "name" else object.__getattribute__(self, n)


@pytest.mark.parametrize("change", [renamed_by_property, renamed_by_getattribute])
def test_a_class_changed_between_encodings_is_read_as_it_is_now(change):
    class Changing(model.Span):
        __slots__ = ()

    def name_of(encoded):
        return codec.decode_envelope_py(encoded)["items"][0]["span"]["name"]

    span = Changing(ids(), "s", 1, 2)
    assert name_of(codec.encode_envelope_py(envelope_of([span]))) == "s"
    change(Changing)
    assert name_of(codec.encode_envelope_py(envelope_of([span]))) == "changed"


def test_an_emptied_slot_raises_attribute_error_after_a_full_one():
    spans = [model.Span(ids(), "s", 1, 2), model.Span(ids(), "t", 1, 2)]
    codec.encode_envelope_py(envelope_of(spans))
    del spans[1].name
    with pytest.raises(AttributeError, match="name"):
        codec.encode_envelope_py(envelope_of(spans))


class Kind:
    """An enumeration-like member whose value changes between encodings."""

    def __init__(self, value):
        self.value = value


def test_a_member_whose_value_changes_is_read_as_it_is_now():
    kind = Kind("client")
    span = model.Span(ids(), "s", 1, 2, kind=kind)

    def kind_of():
        return codec.decode_envelope_py(codec.encode_envelope_py(envelope_of([span])))["items"][0]["span"]["kind"]

    first = kind_of()
    kind.value = "".join(["ser", "ver"])  # a str object the encoder has not met
    assert kind_of() != first
    kind.value = "client"
    assert kind_of() == first


def value_held_by_class(cls):
    cls._value_ = "server"  # the member's own _value_ still wins


def value_property_on_class(cls):
    cls._value_ = property(lambda self: "server")  # a data descriptor wins over the member's


def value_reassigned(cls):
    cls.CLIENT._value_ = "server"


def value_deleted(cls):
    del vars(cls.CLIENT)["_value_"]


def value_deleted_with_getattr(cls):
    del vars(cls.CLIENT)["_value_"]
    cls.__getattr__ = lambda self, name: "server"


def value_read_through_getattribute(cls):
    def getattribute(self, name):
        return "server" if name == "_value_" else object.__getattribute__(self, name)

    cls.__getattribute__ = getattribute


def value_not_a_str(cls):
    cls.CLIENT._value_ = 7


@pytest.mark.parametrize(
    "change",
    [
        value_held_by_class,
        value_property_on_class,
        value_reassigned,
        value_deleted,
        value_deleted_with_getattr,
        value_read_through_getattribute,
        value_not_a_str,
    ],
)
def test_an_enum_member_changed_after_an_encoding_reads_as_python_reads_it(change):
    class Side(enum.Enum):
        CLIENT = "client"

    def encoded(kind):
        return outcome(lambda: codec.encode_envelope_py(envelope_of([model.Span(ids(), "s", 1, 2, kind=kind)])))

    def outcome(call):
        try:
            return call()
        except Exception as error:  # noqa: BLE001 - compared with Python's own
            return type(error), str(error)

    assert encoded(Side.CLIENT) == encoded(Kind("client"))
    change(Side)
    python_sees = outcome(lambda: Side.CLIENT.value)
    expected = python_sees if isinstance(python_sees, tuple) else encoded(Kind(python_sees))
    assert encoded(Side.CLIENT) == expected


class Index:
    """An int given through __index__: read by the general path."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("value", [0, 1, 2**15, 2**30, 2**31, 2**60 + 7, 2**63, 2**64 - 1, 2**64, 2**70, -1, -(2**64)])
def test_an_exact_int_time_reads_as_the_same_int_through_index(value):
    def encoded(start):
        try:
            return codec.encode_envelope_py(envelope_of([model.Span(ids(), "s", start, 2)]))
        except Exception as error:  # noqa: BLE001 - the two errors are compared
            return type(error), str(error)

    assert encoded(value) == encoded(Index(value))
    if 0 <= value < 2**64:
        span = codec.decode_envelope_py(encoded(value))["items"][0]["span"]
        assert span["start_time_unix_nano"] == value


def test_gen_ai_facts_read_from_slots_or_a_namespace_agree_and_an_emptied_slot_raises():
    def encoded(gen_ai):
        return codec.encode_envelope_py(envelope_of([model.Span(ids(), "s", 1, 2, gen_ai=gen_ai)]))

    slotted = model.GenAi(operation="chat", input_tokens=12, top_k=40, stream=False, stop_sequences=["x"])
    names = [f.name for f in dataclasses.fields(model.GenAi)]
    namespace = types.SimpleNamespace(**{name: getattr(slotted, name) for name in names})
    assert encoded(slotted) == encoded(namespace)
    del slotted.top_p  # an optional fact left None, now missing altogether
    with pytest.raises(AttributeError, match="top_p"):
        encoded(slotted)


# ---------------------------------------------------------------- hostile graphs


class Saboteur:
    """Runs a random act of sabotage on the graph at random reads."""

    def __init__(self, rnd: random.Random, rate: float):
        self.rnd = rnd
        self.rate = rate
        self.lists: list[list] = []
        self.objects: list[object] = []
        self.envelope = None
        self.depth = 0

    def maybe(self):
        if self.depth or self.rnd.random() >= self.rate:
            return
        self.depth += 1
        try:
            self.act()
        finally:
            self.depth -= 1

    def act_quietly(self):
        try:
            self.act()
        except Exception:
            pass

    def act(self):
        rnd = self.rnd
        choice = rnd.randrange(9)
        if choice <= 2 and self.lists:
            target = rnd.choice(self.lists)
            if choice == 0:
                list.clear(target)
            elif choice == 1:
                list.extend(target, [0, "x", None][: rnd.randrange(4)])
            elif len(target):
                list.__delitem__(target, rnd.randrange(len(target)))
        elif choice == 3 and self.objects:
            obj = rnd.choice(self.objects)
            names = [n for n in getattr(type(obj), "__slots__", ()) if hasattr(obj, n)]
            if names:
                name = rnd.choice(names)
                if rnd.random() < 0.3:
                    delattr(obj, name)
                else:
                    setattr(obj, name, rnd.choice([None, 0, "", [], b"\x00", 2**70]))
        elif choice == 4:
            gc.collect(0)
        elif choice == 5:
            # Another thread runs (and sabotages) while this one waits without the lock.
            thread = threading.Thread(target=self.act_quietly)
            thread.start()
            thread.join()
        elif choice == 6 and self.envelope is not None:
            for encoder in ENCODERS.values():
                try:
                    encoder(self.envelope)
                except Exception:
                    pass
        elif choice == 7:
            raise RuntimeError("sabotage")


class Proxy:
    """Duck-typed stand-in for any graph object; every attribute read may sabotage."""

    __slots__ = ("_target", "_saboteur")

    def __init__(self, target, saboteur):
        object.__setattr__(self, "_target", target)
        object.__setattr__(self, "_saboteur", saboteur)

    def __getattr__(self, name):
        self._saboteur.maybe()
        return getattr(self._target, name)


def hostile_list_type(saboteur):
    class HostileList(list):
        def __iter__(self):
            saboteur.maybe()
            for item in list.__iter__(self):
                saboteur.maybe()
                yield item

        def __len__(self):
            saboteur.maybe()
            return list.__len__(self)

        def __getitem__(self, index):
            saboteur.maybe()
            return list.__getitem__(self, index)

    return HostileList


class HostileSequence:
    """Not a list: a sequence by __len__ and __getitem__ only."""

    def __init__(self, items, saboteur):
        self.items = items
        self.saboteur = saboteur

    def __len__(self):
        self.saboteur.maybe()
        return len(self.items)

    def __getitem__(self, index):
        self.saboteur.maybe()
        return self.items[index]


class HostileInt:
    def __init__(self, value, saboteur):
        self.value_ = value
        self.saboteur = saboteur

    def __index__(self):
        self.saboteur.maybe()
        return self.value_

    def __float__(self):
        self.saboteur.maybe()
        return float(self.value_)


class HostileStr(str):
    saboteur: Saboteur

    def __eq__(self, other):
        self.saboteur.maybe()
        return str.__eq__(self, other)

    def __hash__(self):
        self.saboteur.maybe()
        return str.__hash__(self)

    def __str__(self):
        self.saboteur.maybe()
        return str.__str__(self)


class Member:
    """An enumeration member look-alike whose `value` is a property."""

    def __init__(self, value, saboteur):
        self._value = value
        self.saboteur = saboteur

    @property
    def value(self):
        self.saboteur.maybe()
        return self._value


class HostileKind(enum.Enum):
    """A real Enum whose class overrides `value`: its property must run."""

    CLIENT = "client"
    SERVER = "server"

    @property
    def value(self):
        SABOTEUR.maybe()
        return self._value_


SABOTEUR: Saboteur | None = None


class Builder:
    """A realistic graph from velmor_sdk.model, with hostile parts mixed in."""

    def __init__(self, rnd: random.Random, saboteur: Saboteur, hostile: bool = True):
        self.rnd = rnd
        self.s = saboteur
        self.hostile = hostile
        self.HostileList = hostile_list_type(saboteur)

    def chance(self, p=0.3):
        return self.rnd.random() < p and self.hostile

    def obj(self, target):
        self.s.objects.append(target)
        return Proxy(target, self.s) if self.chance() else target

    def seq(self, items):
        kind = self.rnd.randrange(4)
        if not self.hostile:
            kind = 3
        if kind == 0:
            out = self.HostileList(items)
        elif kind == 1:
            return HostileSequence(self.seq_plain(items), self.s)
        elif kind == 2:
            return tuple(items)
        else:
            out = list(items)
        self.s.lists.append(out)
        return out

    def seq_plain(self, items):
        out = list(items)
        self.s.lists.append(out)
        return out

    def int_(self, value):
        return HostileInt(value, self.s) if self.chance() else value

    def text(self, value):
        if self.chance(0.2):
            text = HostileStr(value)
            return text
        return value

    def data(self, size):
        values = [self.int_(self.rnd.randrange(256)) for _ in range(size)]
        kind = self.rnd.randrange(3)
        if kind == 0:
            return bytes(self.rnd.randrange(256) for _ in range(size))
        return self.seq(values)

    def ident(self, size):
        return self.obj(model.Id(self.data(size)))

    def member(self, enum_member):
        if self.chance(0.2):
            return Member(enum_member.value, self.s)
        return enum_member

    def kind(self):
        member = self.member(model.SpanKind.CLIENT)
        return HostileKind.CLIENT if self.chance(0.2) else member

    def pairs(self, n):
        items = []
        for i in range(n):
            value = self.rnd.choice([True, i, 1.5, "v", 2**70])
            if isinstance(value, int) and not isinstance(value, bool) and value < 2**63:
                value = self.int_(value)
            pair = (self.text(f"k{i}"), value)
            items.append(self.seq(pair))
        return self.seq(items)

    def span(self, i):
        rnd = self.rnd
        span = model.Span(
            self.obj(model.SpanContext(self.ident(16), self.ident(8))),
            self.text(f"span-{i}"),
            self.int_(1_000 + i),
            self.int_(2_000 + i),
            kind=self.kind(),
            status=self.member(model.StatusCode.OK),
            input_data=self.data(rnd.randrange(40)),
            output_data=self.data(rnd.randrange(40)),
            parent_span_id=self.ident(8) if rnd.random() < 0.3 else None,
            server_port=self.int_(443),
            capture_sources=self.seq([self.member(model.CaptureSource.SSL) for _ in range(rnd.randrange(3))]),
            extra=self.pairs(rnd.randrange(4)),
        )
        span.gen_ai = self.obj(
            model.GenAi(
                operation=Member("chat", self.s) if self.chance(0.1) else "chat",
                request_model=self.text("gpt-4o"),
                input_tokens=self.int_(12),
                top_k=self.int_(40),
                temperature=0.5,
                stream=False,
                stop_sequences=self.seq([self.text("\n\n"), "END"]),
            )
        )
        span.agent = self.obj(model.Agent("agent", agent_type=self.member(model.ToolExecutionType.NETWORK)))
        span.tool = self.obj(model.Tool("search", type="function"))
        span.transport = self.obj(
            model.Transport(
                timing=self.obj(model.Timing(ttfb_ms=self.int_(3))),
                connection_id="c",
                request_size=self.int_(10),
                http=self.obj(model.HttpInfo("POST", "https://example.test/v1", self.int_(200))),
                grpc=self.obj(model.GrpcInfo("svc", "m", stream_id=self.int_(1))),
                sse=self.obj(model.SseInfo("message")),
            )
        )
        span.capture_integrity = self.obj(
            model.CaptureIntegrity(limitations=self.seq(["body_cap_exceeded", self.text("odd"), "unspecified"]))
        )
        span.correlation = self.obj(
            model.Correlation(confidence=self.int_(1), strategy="unit_alias", active_span_id_at_capture=self.ident(8))
        )
        span.events = self.seq(
            [self.obj(model.SpanEvent("e", self.int_(5), self.pairs(2))) for _ in range(rnd.randrange(3))]
        )
        span.links = self.seq(
            [self.obj(model.SpanLink(self.ident(16), self.ident(8), reason="handoff_from")) for _ in range(2)]
        )
        return self.obj(span)

    def snapshot(self):
        tools = self.seq(
            [self.obj(model.ToolDefinition("t", self.data(self.rnd.randrange(30)), type="function")) for _ in range(2)]
        )
        return self.obj(
            model.StateSnapshot(
                self.ident(16),
                self.ident(8),
                self.int_(7),
                snapshot_type="span_end",
                turn_index=self.int_(2),
                conversation_state=self.data(self.rnd.randrange(60)),
                attributes=self.pairs(2),
                input_refs=self.seq([self.obj(model.InputRef("k", "h", None))]),
                tool_definitions=self.obj(model.ToolSet("set", tools)),
            )
        )

    def envelope(self):
        sdk = self.obj(model.SdkInfo(adapters=self.seq([self.text("httpx"), "openai"]), interceptors=self.seq([])))
        header = self.obj(
            model.EnvelopeHeader(
                sdk, self.text("event"), sent_at_ns=self.int_(9), resource=self.obj(model.ResourceInfo("svc"))
            )
        )
        spans = self.seq([self.span(i) for i in range(self.rnd.randrange(1, 4))])
        snapshots = self.seq([self.snapshot() for _ in range(self.rnd.randrange(3))])
        return self.obj(model.Envelope(header, spans, snapshots))


EXAMPLES = int(os.environ.get("VELMOR_HOSTILE_EXAMPLES", "40"))


@settings(
    max_examples=EXAMPLES,
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow],
)
@given(seed=st.integers(0, 2**64 - 1), rate=st.sampled_from([0.02, 0.1, 0.3]), mask=st.booleans())
def test_hostile_graphs_never_crash_an_encoder(seed, rate, mask):
    global SABOTEUR
    rnd = random.Random(seed)
    saboteur = Saboteur(random.Random(seed ^ 0x5A5A), rate)
    SABOTEUR = saboteur
    HostileStr.saboteur = saboteur
    envelope = Builder(rnd, saboteur).envelope()
    saboteur.envelope = envelope
    mode = "mask" if mask else "off"
    for encoder in ENCODERS.values():
        try:
            encoder(envelope, mode)
        except Exception:
            pass  # a clear Python exception is an acceptable answer


def test_hostile_parts_read_like_plain_ones_when_they_keep_still():
    global SABOTEUR
    quiet = Saboteur(random.Random(0), 0.0)
    SABOTEUR = quiet
    HostileStr.saboteur = quiet
    for seed in range(5):
        hostile = Builder(random.Random(seed), quiet).envelope()
        plain = Builder(random.Random(seed), quiet, hostile=False).envelope()
        for encoder in ENCODERS.values():
            assert encoder(hostile) == encoder(plain)
