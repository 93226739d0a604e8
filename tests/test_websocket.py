"""WsParser against wsproto: frames wsproto writes, as wsproto reads them back."""

from __future__ import annotations

import os
import struct

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from wsproto.frame_protocol import FrameProtocol, Opcode

from velmor_sdk._velmor_native import Limits
from velmor_sdk._velmor_native.protocol import WsFeedResult, WsFrame, WsParser
from ws_frames import raw_frame

OPCODE_NAMES = {
    Opcode.CONTINUATION: "continuation",
    Opcode.TEXT: "text",
    Opcode.BINARY: "binary",
    Opcode.CLOSE: "close",
    Opcode.PING: "ping",
    Opcode.PONG: "pong",
}


def oracle(
    data: bytes, *, from_client: bool = True
) -> tuple[list[tuple[bool, str, bool, int, int | None]], list[bytes]]:
    """Frames and messages as wsproto reads them (fin, opcode, masked, payload_len, close_code)."""
    reader = FrameProtocol(client=not from_client, extensions=[])
    reader.receive_bytes(bytes(data))
    frames = []
    messages = []
    parts: list[bytes] = []
    in_message = False
    for frame in reader.received_frames():
        assert frame.frame_finished
        payload = frame.payload
        close_code = None
        if frame.opcode is Opcode.CLOSE:
            code, reason = payload  # type: ignore[str-unpack]  # a close frame's payload is (code, reason)
            payload = b"" if code is None else struct.pack(">H", code) + reason.encode()
            close_code = None if code is None else int(code)
        elif isinstance(payload, str):
            payload = payload.encode()
        is_data = frame.opcode in (Opcode.TEXT, Opcode.BINARY, Opcode.CONTINUATION)
        name = "continuation" if is_data and in_message else OPCODE_NAMES[frame.opcode]
        frames.append((frame.message_finished, name, from_client, len(payload), close_code))
        if is_data:
            parts.append(bytes(payload))
            in_message = not frame.message_finished
            if frame.message_finished:
                messages.append(b"".join(parts))
                parts = []
    return frames, messages


def facts(frames: list[WsFrame]) -> list[tuple[bool, str, bool, int, int | None]]:
    return [(f.fin, f.opcode, f.masked, f.payload_len, f.close_code) for f in frames]


def feed_chunks(parser: WsParser, chunks: list[bytes]) -> tuple[list[WsFrame], list[bytes]]:
    frames: list[WsFrame] = []
    messages: list[bytes] = []
    for chunk in chunks:
        result = parser.feed(chunk)
        frames += result.frames
        messages += result.messages
    return frames, messages


def session(from_client: bool = True) -> bytes:
    """A conversation in one direction: short and long messages, fragments with
    control frames between them, and a close."""
    w = FrameProtocol(client=from_client, extensions=[])
    out = bytearray()
    out += w.send_data("hello", fin=True)
    out += w.send_data(b"\x00\x01\x02binary", fin=True)
    out += w.send_data("x" * 200, fin=True)  # 16-bit length
    out += w.send_data("part one, ", fin=False)
    out += w.ping(b"are you there")
    out += w.send_data("part two, ", fin=False)
    out += w.pong(b"")
    out += w.send_data("the end", fin=True)
    out += w.send_data(b"", fin=True)
    out += w.send_data("\u00e9t\u00e9 \u2603", fin=True)
    out += w.close(1001, "going away")
    return bytes(out)


SMALL = session()
KEY = b"\x37\xfa\x21\x3d"


@pytest.fixture(scope="module")
def big_session() -> bytes:
    w = FrameProtocol(client=True, extensions=[])
    rng = os.urandom(70_000)
    out = w.send_data(rng[:1000], fin=True) + w.send_data(rng, fin=True)  # 64-bit length
    out += w.send_data(rng[:40_000], fin=False) + w.ping(b"!") + w.send_data(rng[:40_000], fin=True)
    out += w.close(1000, "")
    return bytes(out)


@pytest.mark.parametrize("from_client", [True, False], ids=["masked-client", "unmasked-server"])
def test_session_matches_wsproto_fed_whole(from_client: bool) -> None:
    data = session(from_client)
    frames, messages = feed_chunks(WsParser(), [data])
    assert (facts(frames), messages) == oracle(data, from_client=from_client)
    assert len(messages) == 6 and messages[3] == b"part one, part two, the end"


def test_session_split_at_every_byte() -> None:
    expected = oracle(SMALL)
    for cut in range(len(SMALL) + 1):
        frames, messages = feed_chunks(WsParser(), [SMALL[:cut], SMALL[cut:]])
        assert (facts(frames), messages) == expected, cut


def test_session_one_byte_at_a_time() -> None:
    chunks = [SMALL[i : i + 1] for i in range(len(SMALL))]
    frames, messages = feed_chunks(WsParser(), chunks)
    assert (facts(frames), messages) == oracle(SMALL)


def test_frame_completes_with_its_last_byte() -> None:
    data = raw_frame(1, b"Hello", key=KEY)
    parser = WsParser()
    for i in range(len(data) - 1):
        result = parser.feed(data[i : i + 1])
        assert result.frames == [] and result.messages == []
    result = parser.feed(data[-1:])
    assert facts(result.frames) == [(True, "text", True, 5, None)] and result.messages == [b"Hello"]


def test_long_frames_are_sampled(big_session: bytes) -> None:
    expected_frames, expected_messages = oracle(big_session)
    sample = Limits().ws_sample_bytes
    for chunks in (
        [big_session],
        [big_session[i : i + 1000] for i in range(0, len(big_session), 1000)],
        [big_session[i : i + 7] for i in range(0, len(big_session), 7)],
    ):
        frames, messages = feed_chunks(WsParser(), chunks)
        assert facts(frames) == expected_frames
        assert [f.payload_len for f in frames][:2] == [1000, 70_000]
        assert messages == [m[:sample] for m in expected_messages]
        assert len(messages[1]) == sample and len(messages[2]) == sample  # cut at 64 KiB, also across fragments


@settings(max_examples=60, deadline=None)
@given(
    items=st.lists(
        st.one_of(
            st.tuples(st.sampled_from(["text", "binary"]), st.binary(max_size=300), st.booleans()),
            st.tuples(st.sampled_from(["ping", "pong"]), st.binary(max_size=125), st.just(True)),
        ),
        max_size=12,
    ),
    sample=st.integers(min_value=0, max_value=400),
    cuts=st.lists(st.integers(min_value=0, max_value=5000), max_size=8),
)
def test_random_sessions_any_chunking(items: list[tuple[str, bytes, bool]], sample: int, cuts: list[int]) -> None:
    w = FrameProtocol(client=True, extensions=[])
    data: bytearray | bytes = bytearray()
    open_kind = None
    for kind, payload, fin in items:
        if kind in ("text", "binary"):
            kind = open_kind or kind  # wsproto keeps one data type per message
            data += w.send_data(payload if kind == "binary" else payload.hex(), fin=fin)
            open_kind = None if fin else kind
        else:
            data += w.ping(payload) if kind == "ping" else w.pong(payload)
    if open_kind:
        data += w.send_data(b"" if open_kind == "binary" else "", fin=True)
    data = bytes(data)
    expected_frames, expected_messages = oracle(data)
    bounds = sorted({c % (len(data) + 1) for c in cuts} | {0, len(data)})
    chunks = [data[a:b] for a, b in zip(bounds, bounds[1:])]
    frames, messages = feed_chunks(WsParser(Limits(ws_sample_bytes=sample)), chunks)
    assert facts(frames) == expected_frames
    assert messages == [m[:sample] for m in expected_messages]


@pytest.mark.parametrize(
    ("data", "expected_frames", "expected_messages"),
    [
        pytest.param(raw_frame(1, b"Hello", key=KEY), [(True, "text", True, 5, None)], [b"Hello"], id="masked-text"),
        pytest.param(
            raw_frame(1, b"Hel", fin=False) + raw_frame(9, b"") + raw_frame(0, b"lo"),
            [(False, "text", False, 3, None), (True, "ping", False, 0, None), (True, "continuation", False, 2, None)],
            [b"Hello"],
            id="fragments-around-ping",
        ),
        pytest.param(
            raw_frame(8, struct.pack(">H", 1000) + b"bye", key=KEY),
            [(True, "close", True, 5, 1000)],
            [],
            id="close-with-code",
        ),
        pytest.param(raw_frame(8, b""), [(True, "close", False, 0, None)], [], id="close-empty"),
        pytest.param(raw_frame(8, b"\x03"), [(True, "close", False, 1, None)], [], id="close-one-byte"),
        pytest.param(raw_frame(3, b"abc"), [(True, "reserved", False, 3, None)], [], id="opcode-3-reserved"),
        pytest.param(raw_frame(0xB, b""), [(True, "reserved", False, 0, None)], [], id="opcode-11-reserved"),
        pytest.param(raw_frame(2, b"zz", rsv=0b111), [(True, "binary", False, 2, None)], [b"zz"], id="rsv-ignored"),
        pytest.param(raw_frame(0, b"orphan"), [(True, "continuation", False, 6, None)], [], id="orphan-continuation"),
        pytest.param(
            raw_frame(1, b"lost", fin=False) + raw_frame(2, b"new"),
            [(False, "text", False, 4, None), (True, "binary", False, 3, None)],
            [b"new"],
            id="new-message-abandons-open-one",
        ),
        pytest.param(
            raw_frame(9, b"p", fin=False) + raw_frame(9, b"x" * 300),
            [(False, "ping", False, 1, None), (True, "ping", False, 300, None)],
            [],
            id="malformed-control-frames-reported",
        ),
        pytest.param(
            raw_frame(1, b"", length_form=127), [(True, "text", False, 0, None)], [b""], id="non-minimal-length"
        ),
        pytest.param(b"", [], [], id="nothing"),
        pytest.param(b"\x81", [], [], id="one-header-byte"),
    ],
)
def test_frame_shapes(data: bytes, expected_frames: list, expected_messages: list[bytes]) -> None:
    frames, messages = feed_chunks(WsParser(), [data])
    assert facts(frames) == expected_frames
    assert messages == expected_messages


@pytest.mark.parametrize(
    ("sample", "frames", "message"),
    [
        (4, [raw_frame(2, b"0123456789")], b"0123"),
        (4, [raw_frame(2, b"012", fin=False), raw_frame(0, b"345"), raw_frame(0, b"6789")], b"0123"),
        (1, [raw_frame(8, struct.pack(">H", 1000))], None),
        (0, [raw_frame(1, b"abc", fin=False), raw_frame(0, b"def")], b""),
    ],
)
def test_sample_bound(sample: int, frames: list[bytes], message: bytes | None) -> None:
    result = WsParser(Limits(ws_sample_bytes=sample)).feed(b"".join(frames))
    assert result.frames[0].payload_len == len(frames[0]) - 2
    if message is None:
        assert result.messages == [] and result.frames[0].close_code is None
    else:
        assert result.messages == [message]


def test_frame_bound_latches_off() -> None:
    parser = WsParser()
    huge = bytes([0x82, 127]) + struct.pack(">Q", 2 * 1024 * 1024)
    result = parser.feed(raw_frame(1, b"before") + huge + raw_frame(1, b"after"))
    assert facts(result.frames) == [(True, "text", False, 6, None)] and result.messages == [b"before"]
    assert parser.is_disabled()
    result = parser.feed(raw_frame(1, b"later"))
    assert result.frames == [] and result.messages == []


@pytest.mark.parametrize(("size", "disabled"), [(100, False), (101, True)])
def test_frame_bound_is_inclusive(size: int, disabled: bool) -> None:
    parser = WsParser(Limits(max_ws_frame_bytes=100))
    data = raw_frame(2, b"q" * size, key=KEY)
    # The bound is checked as soon as the length is known, before the payload arrives.
    parser.feed(data[:4])
    assert parser.is_disabled() is disabled
    result = parser.feed(data[4:])
    assert len(result.frames) == (0 if disabled else 1)


def test_header_with_64_bit_length_beyond_memory_does_not_overflow() -> None:
    parser = WsParser(Limits(max_ws_frame_bytes=2**64 - 1))
    result = parser.feed(bytes([0x82, 0xFF]) + b"\xff" * 8 + KEY + b"payload")
    assert result.frames == [] and not parser.is_disabled()


def test_message_in_progress_survives_feeds() -> None:
    parser = WsParser()
    assert parser.feed(raw_frame(1, b"ab", fin=False, key=KEY)).messages == []
    assert parser.feed(raw_frame(10, b"pong", key=KEY)).messages == []
    assert parser.feed(raw_frame(0, b"cd", key=KEY)).messages == [b"abcd"]


def test_python_surface() -> None:
    assert WsParser.__text_signature__ == "(limits=None, *, deflate=None, from_client=None)"
    assert WsParser.feed.__text_signature__ == "($self, data)"
    assert WsParser.is_disabled.__text_signature__ == "($self)"
    for cls in (WsFeedResult, WsFrame):
        with pytest.raises(TypeError, match=f"No constructor defined for {cls.__name__}"):
            cls()
    result = WsParser(limits=None).feed(raw_frame(8, struct.pack(">H", 4000)) + raw_frame(2, b"m"))
    assert result.frames is not result.frames and facts(result.frames) == facts(result.frames)
    result.messages.append(b"x")
    assert result.messages == [b"m"]
    frame = result.frames[0]
    assert [type(getattr(frame, n)) for n in ("fin", "opcode", "masked", "payload_len", "close_code")] == [
        bool,
        str,
        bool,
        int,
        int,
    ]
    with pytest.raises(AttributeError):
        frame.fin = False  # type: ignore[misc]
    with pytest.raises(TypeError):

        class Sub(WsParser):  # type: ignore[misc]
            pass


@pytest.mark.parametrize(
    ("call", "argument"),
    [
        (lambda: WsParser().feed(bytearray(b"\x81\x00")), "data"),
        (lambda: WsParser().feed(memoryview(b"\x81\x00")), "data"),
        (lambda: WsParser().feed("text"), "data"),
        (lambda: WsParser({"max_ws_frame_bytes": 1}), "limits"),
    ],
)
def test_argument_errors_name_the_argument(call, argument: str) -> None:
    with pytest.raises(TypeError, match=f"argument '{argument}'"):
        call()
