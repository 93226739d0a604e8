"""A threaded HTTP/1.1 socket server on 127.0.0.1 that hands each request to a
function, for tests and benchmarks that want exact bytes on the wire.

It speaks just enough HTTP/1.1: Content-Length request bodies, and
``Expect: 100-continue`` answered with 100 before the body is read. The
function gets the connection, the request head (without its empty line) and
the body, and writes whatever answer it likes."""

from __future__ import annotations

import socket
import threading
from collections.abc import Callable

Respond = Callable[[socket.socket, bytes, bytes], None]


def head_fields(head: bytes) -> dict[bytes, bytes]:
    """Header fields of a head, names lower-cased (the last of a name wins)."""
    return {line.split(b":")[0].strip().lower(): line.split(b":", 1)[1].strip() for line in head.split(b"\r\n")[1:]}


class SocketUpstream:
    def __init__(self, respond: Respond) -> None:
        self.respond = respond
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self) -> None:
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn: socket.socket) -> None:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buffer = b""
        with conn:
            while True:
                while b"\r\n\r\n" not in buffer:
                    data = conn.recv(65536)
                    if not data:
                        return
                    buffer += data
                head, buffer = buffer.split(b"\r\n\r\n", 1)
                fields = head_fields(head)
                if fields.get(b"expect", b"").lower() == b"100-continue":
                    conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
                length = int(fields.get(b"content-length", b"0"))
                while len(buffer) < length:
                    data = conn.recv(1 << 20)
                    if not data:
                        return
                    buffer += data
                body, buffer = buffer[:length], buffer[length:]
                self.respond(conn, head, body)

    def close(self) -> None:
        self.listener.close()
