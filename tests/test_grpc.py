"""gRPC length-prefixed framing and status names."""

import struct

import pytest
from hypothesis import given
from hypothesis import strategies as st

from velmor_sdk._velmor_native import protocol


def frame(payload: bytes, flag: int = 0) -> bytes:
    return bytes([flag]) + struct.pack(">I", len(payload)) + payload


def reference_framing(body: bytes):
    """Straightforward restatement of the framing rules, used as an oracle."""
    messages: list = []
    pos = 0
    while pos < len(body):
        if len(body) - pos < 5:
            return messages, True
        (length,) = struct.unpack(">I", body[pos + 1 : pos + 5])
        if pos + 5 + length > len(body):
            return messages, True
        messages.append((body[pos] != 0, length))
        pos += 5 + length
    return messages, False


def summary(frames):
    return [(m.compressed, m.length) for m in frames.messages], frames.truncated


@pytest.mark.parametrize(
    "body, messages, truncated",
    [
        (b"", [], False),
        (frame(b"abc"), [(False, 3)], False),
        (frame(b"abc")[:-1], [], True),
        (frame(b"abc")[:4], [], True),
        (frame(b"ab") + frame(b"") + b"xyz", [(False, 2), (False, 0)], True),
        (frame(b"z", flag=2), [(True, 1)], False),
        (frame(b"z", flag=0xFF) + frame(b"", flag=1), [(True, 1), (True, 0)], False),
        (b"\x00\xff\xff\xff\xffabc", [], True),
    ],
)
def test_framing(body, messages, truncated):
    assert summary(protocol.parse_grpc_frames(body)) == (messages, truncated)


@given(st.lists(st.tuples(st.binary(max_size=40), st.integers(0, 255)), max_size=8), st.binary(max_size=7))
def test_framing_matches_reference(messages, tail):
    body = b"".join(frame(payload, flag) for payload, flag in messages) + tail
    assert summary(protocol.parse_grpc_frames(body)) == reference_framing(body)


def test_many_messages_are_all_listed():
    body = frame(b"") * 100_000
    frames = protocol.parse_grpc_frames(body)
    assert len(frames.messages) == 100_000 and not frames.truncated


NAMES = [
    "OK",
    "CANCELLED",
    "UNKNOWN",
    "INVALID_ARGUMENT",
    "DEADLINE_EXCEEDED",
    "NOT_FOUND",
    "ALREADY_EXISTS",
    "PERMISSION_DENIED",
    "RESOURCE_EXHAUSTED",
    "FAILED_PRECONDITION",
    "ABORTED",
    "OUT_OF_RANGE",
    "UNIMPLEMENTED",
    "INTERNAL",
    "UNAVAILABLE",
    "DATA_LOSS",
    "UNAUTHENTICATED",
]


def test_status_names():
    assert [protocol.grpc_status_name(code) for code in range(17)] == NAMES
    for code in (17, -1, 2**31 - 1, -(2**31), 100):
        assert protocol.grpc_status_name(code) == "UNKNOWN_CODE"
    with pytest.raises(OverflowError):
        protocol.grpc_status_name(2**31)
