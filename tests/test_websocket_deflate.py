"""WsParser with permessage-deflate: real `websockets` sessions (what each peer
actually received is the oracle), zlib-made streams for the edges, bombs and
corrupt messages."""

from __future__ import annotations

import random
import zlib

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from test_websocket import KEY, raw_frame
from velmor_sdk._velmor_native import Limits
from velmor_sdk._velmor_native.protocol import WsMessageInfo, WsParser
from ws_traffic import Session, record

SAMPLE = Limits().ws_sample_bytes
TAIL = b"\x00\x00\xff\xff"

# ---- real sessions ----

_rng = random.Random(7692)
_WORDS = [("".join(_rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(_rng.randint(2, 9)))) for _ in range(400)]
JSON_DOC = (
    '{"jsonrpc":"2.0","id":17,"method":"tools/call","params":{"name":"search","arguments":{"query":"'
    + " ".join(_rng.choice(_WORDS) for _ in range(300))
    + '"}}}'
)
BIG_TEXT = " ".join(_rng.choice(_WORDS) for _ in range(40_000))  # about 230 KiB
NOISE = _rng.randbytes(10_000)

CLIENT_SENDS: list = [
    "hello",
    JSON_DOC,
    JSON_DOC,  # with context takeover: a few back-references
    ["part one, ", "part two, ", "the end"],  # fragmented text
    [b"\x00\x01bin", b"ary", NOISE[:3000]],  # fragmented binary
    BIG_TEXT,  # sampled
    BIG_TEXT[-3000:],  # refers back into the part of BIG_TEXT past the sample
    NOISE,
    b"",
    "\u00e9t\u00e9 \u2603",
]
SERVER_SENDS: list = [
    JSON_DOC.replace("tools/call", "result"),
    BIG_TEXT[:100_000],
    BIG_TEXT[99_000:101_000],
    ["a", "b", "c" * 500],
    NOISE[:50],
    JSON_DOC,
]

CONFIGS = {
    "default": "default",
    "uncompressed": None,
    "client-no-context-takeover": {"client_no_context_takeover": True},
    "server-no-context-takeover": {"server_no_context_takeover": True},
    "no-context-takeover-9-10": {
        "server_no_context_takeover": True,
        "client_no_context_takeover": True,
        "server_max_window_bits": 9,
        "client_max_window_bits": 10,
    },
    "window-bits-11-15": {"server_max_window_bits": 11, "client_max_window_bits": 15},
}
_sessions: dict[str, Session] = {}


def session(config: str) -> Session:
    if config not in _sessions:
        _sessions[config] = record(CLIENT_SENDS, SERVER_SENDS, deflate=CONFIGS[config])
    return _sessions[config]


def read(parser: WsParser, chunks: list[bytes]) -> tuple[list, list[bytes], list[WsMessageInfo]]:
    frames, messages, infos = [], [], []
    for chunk in chunks:
        result = parser.feed(chunk)
        frames += result.frames
        messages += result.messages
        infos += result.message_info
    return frames, messages, infos


def rechunk(chunks: list[bytes], size: int | None) -> list[bytes]:
    if size is None:
        return chunks
    data = b"".join(chunks)
    return [data[i : i + size] for i in range(0, len(data), size)]


@pytest.mark.parametrize("config", list(CONFIGS))
@pytest.mark.parametrize("sample", [SAMPLE, 100], ids=["sample-64k", "sample-100"])
@pytest.mark.parametrize("chunk", [None, 1000], ids=["as-recorded", "1000-byte-chunks"])
def test_recorded_sessions_read_as_the_peers_received(config: str, sample: int, chunk: int | None) -> None:
    recorded = session(config)
    compressed = recorded.extensions is not None
    assert compressed == (config != "uncompressed")
    for from_client, direction in ((True, recorded.from_client), (False, recorded.from_server)):
        parser = WsParser(Limits(ws_sample_bytes=sample), deflate=recorded.extensions, from_client=from_client)
        frames, messages, infos = read(parser, rechunk(direction.chunks, chunk))
        assert messages == [m[:sample] for m in direction.received]
        assert [i.opcode for i in infos] == ["text" if t else "binary" for t in direction.text]
        statuses = [("sampled" if len(m) > sample else "inflated") if compressed else None for m in direction.received]
        assert [i.deflate for i in infos] == statuses
        # websockets compresses every message: RSV1 on its first frame only
        data_frames = [f for f in frames if f.opcode in ("text", "binary", "continuation")]
        assert [f.rsv1 for f in data_frames] == [compressed and f.opcode != "continuation" for f in data_frames]
        assert not any(f.rsv2 or f.rsv3 for f in frames)
        assert parser.deflate_disabled_reason() is None and not parser.is_disabled()


@pytest.mark.parametrize("config", ["default", "no-context-takeover-9-10"])
def test_without_deflate_compressed_messages_stay_as_received(config: str) -> None:
    recorded = session(config)
    for from_client, direction in ((True, recorded.from_client), (False, recorded.from_server)):
        plain_frames, raw, infos = read(WsParser(), direction.chunks)
        inflating_frames, _, _ = read(WsParser(deflate=recorded.extensions, from_client=from_client), direction.chunks)
        frame_facts = [(f.fin, f.opcode, f.masked, f.payload_len, f.close_code, f.rsv1) for f in plain_frames]
        assert frame_facts == [
            (f.fin, f.opcode, f.masked, f.payload_len, f.close_code, f.rsv1) for f in inflating_frames
        ]
        assert [i.deflate for i in infos] == [None] * len(raw)
        if config != "default":  # each message stands alone: its raw bytes inflate by themselves
            for payload, expected in zip(raw, direction.received):
                if len(payload) < SAMPLE:
                    bits = 9 if from_client is False else 10
                    assert zlib.decompressobj(-bits).decompress(payload + TAIL) == expected


# ---- streams made with zlib ----


class Sender:
    """A permessage-deflate sender built on zlib, as RFC 7692 describes one."""

    def __init__(self, *, takeover: bool = True, bits: int = 15, mask: bool = False) -> None:
        self.takeover, self.bits, self.key = takeover, bits, KEY if mask else None
        self.compressor = zlib.compressobj(wbits=-bits)

    def compress(self, fragment: bytes) -> bytes:
        return self.compressor.compress(fragment) + self.compressor.flush(zlib.Z_SYNC_FLUSH)

    def message(self, payload: bytes, fragments: int = 1, *, opcode: int = 2) -> bytes:
        if not self.takeover:
            self.compressor = zlib.compressobj(wbits=-self.bits)
        step = max(1, -(-len(payload) // fragments))
        pieces = [payload[i : i + step] for i in range(0, len(payload), step)] or [b""]
        out = b""
        for i, piece in enumerate(pieces):
            data = self.compress(piece)
            last = i == len(pieces) - 1
            if last:
                assert data.endswith(TAIL)
                data = data[:-4]
            out += raw_frame(opcode if i == 0 else 0, data, fin=last, key=self.key, rsv=0b100 if i == 0 else 0)
        return out


def header(takeover: bool, bits: int = 15) -> str:
    value = "permessage-deflate"
    if not takeover:
        value += "; client_no_context_takeover; server_no_context_takeover"
    if bits != 15:
        value += f"; client_max_window_bits={bits}; server_max_window_bits={bits}"
    return value


def corrupt(frame: bytes) -> bytes:
    """The frame with its first payload byte turned into a reserved block type."""
    head = 2 if frame[1] & 0x7F < 126 else 4
    key = frame[head : head + 4] if frame[1] & 0x80 else b"\0"
    head += 4 if frame[1] & 0x80 else 0
    spoilt = ((frame[head] ^ key[0]) | 0x06) ^ key[0]
    return frame[:head] + bytes([spoilt]) + frame[head + 1 :]


@pytest.mark.parametrize("takeover", [True, False], ids=["context-takeover", "no-context-takeover"])
def test_corrupt_message_is_kept_as_received(takeover: bool) -> None:
    sender = Sender(takeover=takeover)
    good = sender.message(b"first " * 20)
    broken = corrupt(sender.message(b"second " * 20))
    after = sender.message(b"third " * 20)
    plain = raw_frame(1, b"plain text")
    parser = WsParser(deflate=header(takeover), from_client=False)
    _, messages, infos = read(parser, [good + broken + after + plain])
    broken_payload = broken[2:]
    if takeover:
        assert messages == [b"first " * 20, broken_payload, after[2:], b"plain text"]
        assert [i.deflate for i in infos] == ["inflated", "corrupt", "not_inflated", None]
        assert parser.deflate_disabled_reason() == "deflate_corrupt"
    else:
        assert messages == [b"first " * 20, broken_payload, b"third " * 20, b"plain text"]
        assert [i.deflate for i in infos] == ["inflated", "corrupt", "inflated", None]
        assert parser.deflate_disabled_reason() is None
    assert not parser.is_disabled()


def test_corrupt_fragment_keeps_the_whole_message_as_received() -> None:
    compressor = zlib.compressobj(wbits=-15)
    parts = [compressor.compress(p) + compressor.flush(zlib.Z_SYNC_FLUSH) for p in (b"one " * 9, b"two " * 9, b"3")]
    parts[1] = bytes([parts[1][0] | 0x06]) + parts[1][1:]  # a reserved block type
    parts[2] = parts[2][:-4]
    frames = (
        raw_frame(1, parts[0], fin=False, key=KEY, rsv=0b100)
        + raw_frame(0, parts[1], fin=False, key=KEY)
        + raw_frame(0, parts[2], key=KEY)
    )
    parser = WsParser(deflate=header(False), from_client=True)
    _, messages, infos = read(parser, [frames + Sender(takeover=False, mask=True).message(b"next")])
    assert messages == [b"".join(parts), b"next"]
    assert [i.deflate for i in infos] == ["corrupt", "inflated"]


def bomb(size: int, bits: int = 15) -> bytes:
    compressor = zlib.compressobj(9, zlib.DEFLATED, -bits)
    data = compressor.compress(b"\0" * size) + compressor.flush(zlib.Z_SYNC_FLUSH)
    return data[:-4]


BOMB = bomb(64 << 20)  # 64 MiB of zeros in about 64 KiB


def test_bomb_with_context_takeover_stops_inflating_for_good() -> None:
    assert len(BOMB) < 70_000
    sender = Sender()
    sender.compress(b"\0" * (64 << 20))  # the sender's window holds what the bomb inflates to
    later = sender.message(b"later")
    parser = WsParser(deflate="permessage-deflate", from_client=False)
    _, messages, infos = read(parser, [raw_frame(2, BOMB, rsv=0b100) + later + raw_frame(1, b"plain")])
    assert messages == [b"\0" * SAMPLE, later[2:], b"plain"]
    assert [i.deflate for i in infos] == ["bound_exceeded", "not_inflated", None]
    assert parser.deflate_disabled_reason() == "deflate_bound_exceeded"


def test_bomb_without_context_takeover_is_sampled_and_the_next_message_inflates() -> None:
    sender = Sender(takeover=False, mask=True)
    bomb_frame = raw_frame(2, BOMB, key=KEY, rsv=0b100)
    parser = WsParser(deflate="permessage-deflate; client_no_context_takeover", from_client=True)
    _, messages, infos = read(parser, [bomb_frame + sender.message(b"next"), bomb_frame])
    assert messages == [b"\0" * SAMPLE, b"next", b"\0" * SAMPLE]
    assert [i.deflate for i in infos] == ["sampled", "inflated", "sampled"]
    assert parser.deflate_disabled_reason() is None


def test_bomb_in_fragments_is_cut_at_its_first_frame() -> None:
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    piece = compressor.compress(b"\0" * (4 << 20)) + compressor.flush(zlib.Z_SYNC_FLUSH)
    frames = raw_frame(2, piece, fin=False, rsv=0b100) + raw_frame(0, piece, fin=False) * 50 + raw_frame(0, b"\x02\x00")
    parser = WsParser(Limits(ws_sample_bytes=10), deflate="permessage-deflate", from_client=False)
    found, messages, infos = read(parser, [frames])
    assert len(found) == 52 and messages == [b"\0" * 10]
    assert infos[0].deflate == "bound_exceeded"


@pytest.mark.parametrize(("size", "status"), [(4096, "inflated"), (4097, "bound_exceeded")])
def test_one_frame_inflates_to_at_most_the_frame_bound(size: int, status: str) -> None:
    limits = Limits(max_ws_frame_bytes=4096, ws_sample_bytes=10_000)
    parser = WsParser(limits, deflate="permessage-deflate", from_client=False)
    _, messages, infos = read(parser, [Sender().message(b"\x07" * size)])
    assert infos[0].deflate == status
    assert messages == [b"\x07" * min(size, 4096)]


def test_the_frame_bound_is_per_frame_not_per_message() -> None:
    limits = Limits(max_ws_frame_bytes=4096, ws_sample_bytes=100)
    sender = Sender()
    payload = bytes(range(256)) * 40  # 10,240 bytes in 4 frames of 2,560
    parser = WsParser(limits, deflate="permessage-deflate", from_client=False)
    _, messages, infos = read(parser, [sender.message(payload, fragments=4) + sender.message(payload[:300])])
    assert messages == [payload[:100], payload[:100]]
    assert [i.deflate for i in infos] == ["sampled", "sampled"]


def test_message_ending_with_a_final_block_keeps_the_window() -> None:
    first = zlib.compressobj(wbits=-15)
    text = b"the quick brown fox jumps over the lazy dog; " * 10
    ended = first.compress(text) + first.flush(zlib.Z_FINISH)  # BFINAL set, nothing stripped
    second = zlib.compressobj(wbits=-15, zdict=text)  # a new stream over the old window
    refers = second.compress(text[:200]) + second.flush(zlib.Z_SYNC_FLUSH)
    parser = WsParser(deflate="permessage-deflate", from_client=False)
    _, messages, infos = read(parser, [raw_frame(1, ended, rsv=0b100) + raw_frame(1, refers[:-4], rsv=0b100)])
    assert messages == [text, text[:200]]
    assert [i.deflate for i in infos] == ["inflated", "inflated"]


@pytest.mark.parametrize(
    ("negotiated", "sent_with", "size", "status"),
    [(9, 12, 2048, "corrupt"), (12, 12, 2048, "inflated"), (15, 9, 200, "inflated"), (8, 9, 200, "inflated")],
    ids=["window-too-small", "same-window", "narrower-stream", "8-bits-from-a-9-bit-zlib-sender"],
)
def test_window_bits_as_negotiated(negotiated: int, sent_with: int, size: int, status: str) -> None:
    # The second message repeats the first: it refers `size` bytes back,
    # into the window the first message left.
    noise = random.Random(size).randbytes(size)
    sender = Sender(bits=sent_with)
    data = sender.message(noise) + sender.message(noise)
    assert len(data) < size + 100
    parser = WsParser(deflate=f"permessage-deflate; server_max_window_bits={negotiated}", from_client=False)
    _, messages, infos = read(parser, [data])
    assert [i.deflate for i in infos] == ["inflated", status]
    if status == "inflated":
        assert messages == [noise, noise]
    else:
        assert parser.deflate_disabled_reason() == "deflate_corrupt"


def test_abandoned_message_with_context_takeover_stops_inflating() -> None:
    sender = Sender()
    compressed = sender.compress(b"never finished " * 10)
    parser = WsParser(deflate="permessage-deflate", from_client=False)
    _, messages, infos = read(parser, [raw_frame(1, compressed, fin=False, rsv=0b100) + Sender().message(b"new")])
    assert [i.deflate for i in infos] == ["not_inflated"]
    assert parser.deflate_disabled_reason() == "deflate_message_abandoned"


@pytest.mark.parametrize(
    ("value", "from_client", "carries_on"),
    [
        ("permessage-deflate; client_no_context_takeover", True, True),
        ("permessage-deflate; client_no_context_takeover", False, False),
        ("permessage-deflate; server_no_context_takeover", False, True),
        ("PerMessage-Deflate ;\tServer_No_Context_Takeover ", False, True),
        ('permessage-deflate; server_max_window_bits="10"; server_no_context_takeover', False, True),
        ("permessage-deflate;client_max_window_bits=8", True, False),
    ],
)
def test_each_direction_follows_its_own_parameters(value: str, from_client: bool, carries_on: bool) -> None:
    """After a corrupt message a direction without context takeover goes on."""
    sender = Sender(takeover=False, bits=9, mask=from_client)
    data = corrupt(sender.message(b"a" * 50)) + sender.message(b"b" * 50)
    parser = WsParser(deflate=value, from_client=from_client)
    _, _, infos = read(parser, [data])
    assert [i.deflate for i in infos] == ["corrupt", "inflated" if carries_on else "not_inflated"]


@pytest.mark.parametrize(
    ("value", "error"),
    [
        ("", "expected the extension name"),
        ("x-webkit-deflate-frame", "unsupported extension 'x-webkit-deflate-frame'"),
        ("permessage-deflate, permessage-deflate", "more than one extension"),
        ("permessage-deflate; foo", "unknown parameter 'foo'"),
        ("permessage-deflate;", "expected a parameter name"),
        ("permessage-deflate x", "expected ';' before 'x'"),
        ("permessage-deflate; client_max_window_bits", "needs a value from 8 to 15"),
        ("permessage-deflate; client_max_window_bits=16", "got '16'"),
        ("permessage-deflate; server_max_window_bits=7", "got '7'"),
        ("permessage-deflate; server_max_window_bits=08", "got '08'"),
        ("permessage-deflate; server_max_window_bits=", "needs a value from 8 to 15, got ''"),
        ('permessage-deflate; server_max_window_bits="10', "unterminated quoted value"),
        ("permessage-deflate; server_no_context_takeover=1", "takes no value"),
        ("permessage-deflate; server_no_context_takeover; server_no_context_takeover", "repeated parameter"),
    ],
)
def test_malformed_or_unsupported_extension_is_a_value_error(value: str, error: str) -> None:
    with pytest.raises(ValueError, match=f"^argument 'deflate': .*{error}"):
        WsParser(deflate=value, from_client=True)


@settings(max_examples=40, deadline=None)
@given(
    messages=st.lists(st.tuples(st.binary(max_size=3000), st.integers(1, 4), st.booleans()), max_size=8),
    takeover=st.booleans(),
    bits=st.integers(9, 15),
    mask=st.booleans(),
    sample=st.integers(0, 2000),
    cuts=st.lists(st.integers(min_value=0), max_size=6),
)
def test_random_compressed_sessions(
    messages: list[tuple[bytes, int, bool]], takeover: bool, bits: int, mask: bool, sample: int, cuts: list[int]
) -> None:
    sender = Sender(takeover=takeover, bits=bits, mask=mask)
    data = b""
    for payload, fragments, repeat in messages:
        payload = payload * 3 if repeat else payload  # something to refer back to
        data += sender.message(payload, fragments)
    bounds = sorted({c % (len(data) + 1) for c in cuts} | {0, len(data)})
    parser = WsParser(Limits(ws_sample_bytes=sample), deflate=header(takeover, bits), from_client=mask)
    _, got, infos = read(parser, [data[a:b] for a, b in zip(bounds, bounds[1:])])
    expected = [p * 3 if r else p for p, _, r in messages]
    assert got == [m[:sample] for m in expected]
    assert [i.deflate for i in infos] == ["sampled" if len(m) > sample else "inflated" for m in expected]


# ---- the Python surface ----


def test_python_surface() -> None:
    assert WsParser.__text_signature__ == "(limits=None, *, deflate=None, from_client=None)"
    assert WsParser.deflate_disabled_reason.__text_signature__ == "($self)"
    with pytest.raises(TypeError, match="No constructor defined for WsMessageInfo"):
        WsMessageInfo()
    result = WsParser(deflate="permessage-deflate", from_client=False).feed(
        Sender().message(b"zip", opcode=1) + raw_frame(2, b"raw", rsv=0b011)
    )
    info = result.message_info[0]
    assert (info.opcode, info.deflate) == ("text", "inflated")
    assert (result.message_info[1].opcode, result.message_info[1].deflate) == ("binary", None)
    assert [(f.rsv1, f.rsv2, f.rsv3) for f in result.frames] == [(True, False, False), (False, True, True)]
    assert result.message_info is not result.message_info
    with pytest.raises(AttributeError):
        info.deflate = None  # type: ignore[misc]


@pytest.mark.parametrize(
    ("call", "error", "text"),
    [
        (lambda: WsParser(deflate=b"permessage-deflate", from_client=True), TypeError, "argument 'deflate'"),
        (lambda: WsParser(deflate="permessage-deflate"), TypeError, "argument 'from_client'"),
        (lambda: WsParser(deflate="permessage-deflate", from_client=1), TypeError, "argument 'from_client'"),
        (lambda: WsParser(from_client="yes"), TypeError, "argument 'from_client'"),
        (lambda: WsParser(None, "permessage-deflate"), TypeError, "at most 1 positional argument"),
        (lambda: WsParser(deflate='permessage-deflate; a="', from_client=True), ValueError, "argument 'deflate'"),
    ],
)
def test_argument_errors(call, error: type, text: str) -> None:
    with pytest.raises(error, match=text):
        call()


def test_from_client_without_deflate_changes_nothing() -> None:
    data = Sender().message(b"compressed")
    assert WsParser(from_client=True).feed(data).messages == WsParser().feed(data).messages == [data[2:]]
