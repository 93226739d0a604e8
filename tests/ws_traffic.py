"""Real WebSocket traffic: a `websockets` client and server on 127.0.0.1 talking
through a relay that records every chunk each side sent, with the messages
each side actually received (the oracle)."""

from __future__ import annotations

import asyncio
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

from websockets.asyncio.client import connect
from websockets.asyncio.server import serve
from websockets.extensions.permessage_deflate import ClientPerMessageDeflateFactory, ServerPerMessageDeflateFactory

from recording_relay import RecordingRelay

# A message to send: str or bytes, or a list of fragments sent as one message.
Outgoing = str | bytes | list[str] | list[bytes]


@dataclass
class Direction:
    head: bytes = b""  # the HTTP upgrade request or response
    chunks: list[bytes] = field(default_factory=list)  # what followed, as the relay read it
    received: list[bytes] = field(default_factory=list)  # what the peer's library handed its application
    text: list[bool] = field(default_factory=list)  # per received message: text or binary


@dataclass
class Session:
    from_client: Direction
    from_server: Direction

    @property
    def extensions(self) -> str | None:
        """The negotiated Sec-WebSocket-Extensions response value, if any."""
        for line in self.from_server.head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"sec-websocket-extensions":
                return value.strip().decode()
        return None


def _split_head(chunks: list[bytes]) -> tuple[bytes, list[bytes]]:
    data = b"".join(chunks)
    end = data.index(b"\r\n\r\n") + 4
    rest: list[bytes] = []
    at = 0
    for chunk in chunks:  # keep the recorded chunk boundaries after the head
        lo, hi = max(at, end), at + len(chunk)
        if hi > lo:
            rest.append(data[lo:hi])
        at = hi
    return data[:end], rest


def _as_bytes(message: str | bytes) -> bytes:
    return message.encode() if isinstance(message, str) else message


async def _session(
    client_sends: Sequence[Outgoing],
    server_sends: Sequence[Outgoing],
    client_kwargs: dict[str, Any],
    server_kwargs: dict[str, Any],
) -> Session:
    up, down = Direction(), Direction()

    async def handler(ws: Any) -> None:
        for _ in client_sends:
            message = await ws.recv()
            up.received.append(_as_bytes(message))
            up.text.append(isinstance(message, str))
        for message in server_sends:
            await ws.send(message)
        await ws.wait_closed()

    async with serve(handler, "127.0.0.1", 0, max_size=None, **server_kwargs) as server:
        relay = RecordingRelay(server.sockets[0].getsockname()[1])
        try:
            async with connect(f"ws://127.0.0.1:{relay.port}/", max_size=None, **client_kwargs) as ws:
                for message in client_sends:
                    await ws.send(message)
                for _ in server_sends:
                    message = await ws.recv()
                    down.received.append(_as_bytes(message))
                    down.text.append(isinstance(message, str))
        finally:
            # The server runs on this loop: wait for the relay off it.
            records = await asyncio.to_thread(relay.close)
    [chunks] = records
    up.head, up.chunks = _split_head([data for from_client, data in chunks if from_client])
    down.head, down.chunks = _split_head([data for from_client, data in chunks if not from_client])
    return Session(up, down)


def record(
    client_sends: Sequence[Outgoing],
    server_sends: Sequence[Outgoing],
    *,
    deflate: dict[str, Any] | None | str = "default",
) -> Session:
    """One connection. `deflate`: "default" for the libraries' own
    permessage-deflate settings, None for no compression, or the parameters
    both sides configure (server_no_context_takeover, client_max_window_bits ...)."""
    if deflate == "default":
        client_kwargs: dict[str, Any] = {}
        server_kwargs: dict[str, Any] = {}
    elif deflate is None:
        client_kwargs = server_kwargs = {"compression": None}
    else:
        assert isinstance(deflate, dict)
        client_kwargs = {"compression": None, "extensions": [ClientPerMessageDeflateFactory(**deflate)]}
        server_kwargs = {"compression": None, "extensions": [ServerPerMessageDeflateFactory(**deflate)]}
    return asyncio.run(asyncio.wait_for(_session(client_sends, server_sends, client_kwargs, server_kwargs), 60))
