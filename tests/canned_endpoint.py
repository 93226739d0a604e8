"""A fake model endpoint on 127.0.0.1 for the provider clients' oracle tests:
it answers every POST with a canned body and records what the client sent."""

from __future__ import annotations

import threading
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, TypeVar


@dataclass
class CannedEndpoint:
    """Answers every POST with `response` and keeps (path, body) of each request."""

    response: bytes = b"{}"
    content_type: str = "application/json"
    requests: list[tuple[str, bytes]] = field(default_factory=list)
    url: str = ""  # set while serving

    def answer(self, path: str) -> tuple[str, bytes]:
        """(content type, body) for a request to `path`."""
        return self.content_type, self.response


Endpoint = TypeVar("Endpoint", bound=CannedEndpoint)


@contextmanager
def serving(endpoint: Endpoint) -> Iterator[Endpoint]:
    """`endpoint` served on an ephemeral port until the block ends."""

    class Handler(BaseHTTPRequestHandler):
        def do_POST(self) -> None:  # noqa: N802 (the standard library's name)
            endpoint.requests.append((self.path, self.rfile.read(int(self.headers.get("content-length", "0")))))
            content_type, body = endpoint.answer(self.path)
            self.send_response(200)
            self.send_header("content-type", content_type)
            self.send_header("content-length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args: Any) -> None:
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    endpoint.url = f"http://127.0.0.1:{server.server_address[1]}"
    try:
        yield endpoint
    finally:
        server.shutdown()
        server.server_close()
        thread.join()
