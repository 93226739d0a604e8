"""Reading a request body in the ASGI test apps."""

from __future__ import annotations

from collections.abc import Awaitable, Callable
from typing import Any


async def read_body(receive: Callable[[], Awaitable[Any]]) -> bytes:
    """The whole request body, from the http.request messages until more_body is false."""
    body = b""
    while True:
        message = await receive()
        body += message.get("body", b"")
        if not message.get("more_body"):
            return body
