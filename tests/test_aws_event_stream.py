"""AwsEventStreamParser against botocore's own event-stream parser: the same
messages from the same bytes, fed in pieces of any size, and the same place
to stop at when a byte is corrupt."""

from __future__ import annotations

import uuid
from typing import Any

import pytest
from botocore.eventstream import EventStreamBuffer, ParserError
from hypothesis import given, settings
from hypothesis import strategies as st

import aws_event_stream
from velmor_sdk._velmor_native import Limits
from velmor_sdk._velmor_native.protocol import AwsEventStreamParser

NAMES = st.text(alphabet=st.characters(codec="utf-8", exclude_categories=("Cs",)), min_size=1, max_size=6).filter(
    lambda name: len(name.encode()) < 256
)
VALUES = st.one_of(
    st.booleans(),
    st.tuples(st.just("byte"), st.integers(-(2**7), 2**7 - 1)),
    st.tuples(st.just("short"), st.integers(-(2**15), 2**15 - 1)),
    st.tuples(st.just("int"), st.integers(-(2**31), 2**31 - 1)),
    st.tuples(st.just("long"), st.integers(-(2**63), 2**63 - 1)),
    st.tuples(st.just("timestamp"), st.integers(-(2**63), 2**63 - 1)),
    st.binary(max_size=20),
    st.text(max_size=20),
    st.builds(uuid.UUID, bytes=st.binary(min_size=16, max_size=16)),
)
MESSAGES = st.lists(
    st.tuples(st.dictionaries(NAMES, VALUES, max_size=5), st.binary(max_size=64)).map(
        lambda m: aws_event_stream.message(list(m[0].items()), m[1])
    ),
    max_size=5,
)


def botocore_until_error(stream: bytes) -> tuple[list[tuple[dict[str, Any], bytes]], bool]:
    buffer = EventStreamBuffer()
    buffer.add_data(stream)
    out = []
    try:
        for message in buffer:
            out.append((message.headers, message.payload))
    except ParserError:
        return out, True
    return out, False


def ours(stream: bytes, cuts: list[int], limits: Limits | None = None) -> tuple[list[tuple[dict[str, Any], bytes]], AwsEventStreamParser]:  # fmt: skip
    parser = AwsEventStreamParser(limits)
    points = sorted({c % (len(stream) + 1) for c in cuts} | {0, len(stream)})
    out = []
    for start, end in zip(points, points[1:]):
        out += [(dict(m.headers), m.payload) for m in parser.feed(stream[start:end])]
    return out, parser


@settings(max_examples=200, deadline=None)
@given(MESSAGES, st.lists(st.integers(0, 10_000), max_size=6))
def test_messages_match_botocore_whatever_the_cuts(messages: list[bytes], cuts: list[int]) -> None:
    stream = b"".join(messages)
    expected, failed = botocore_until_error(stream)
    got, parser = ours(stream, cuts)
    assert not failed and got == expected
    assert parser.disabled_reason() is None and parser.buffered_len() == 0


@settings(max_examples=200, deadline=None)
@given(MESSAGES.filter(bool), st.integers(0, 10_000), st.integers(1, 255), st.lists(st.integers(0, 10_000), max_size=4))
def test_a_corrupt_byte_stops_both_at_the_same_message(
    messages: list[bytes], at: int, mask: int, cuts: list[int]
) -> None:
    stream = bytearray(b"".join(messages))
    stream[at % len(stream)] ^= mask
    expected, failed = botocore_until_error(bytes(stream))
    got, parser = ours(bytes(stream), cuts)
    assert failed and got == expected
    assert parser.disabled_reason() in ("prelude_crc_mismatch", "message_crc_mismatch")
    assert parser.feed(b"".join(messages)) == [] and parser.buffered_len() == 0


def test_a_message_over_the_limit_latches_off_from_its_prelude() -> None:
    big = aws_event_stream.message([(":event-type", "chunk")], b"x" * 100)
    parser = AwsEventStreamParser(Limits(max_stream_buffer_bytes=len(big) - 1))
    assert parser.feed(big[:12]) == []
    assert (parser.disabled_reason(), parser.buffered_len()) == ("message_too_large", 0)
    exact = AwsEventStreamParser(Limits(max_stream_buffer_bytes=len(big)))
    assert [m.payload for m in exact.feed(big)] == [b"x" * 100]


@pytest.mark.parametrize("data", [bytearray(b"abc"), "text", memoryview(b"abc")])
def test_feed_takes_bytes_only(data: Any) -> None:
    with pytest.raises(TypeError, match="argument 'data'"):
        AwsEventStreamParser().feed(data)
