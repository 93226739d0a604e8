"""A recording TCP relay on 127.0.0.1, put between a client and a server so
the bytes each side sent can be replayed through the parsers."""

from __future__ import annotations

import socket
import threading
from collections.abc import Callable

Chunks = list[tuple[bool, bytes]]  # (from_client, bytes) in arrival order


class RecordingRelay:
    """A TCP relay on 127.0.0.1 in front of a server. Each chunk either side
    sends is recorded before it is passed on, so a reply is always recorded
    after the bytes that caused it; one recording per TCP connection."""

    def __init__(self, target_port: int) -> None:
        self.connections: list[Chunks] = []
        self._target = target_port
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._sockets: list[socket.socket] = []
        self._threads: list[threading.Thread] = []
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.05)
        self.port = self._listener.getsockname()[1]
        self._spawn(self._accept)

    def _spawn(self, target: Callable[..., None], *args: object) -> None:
        thread = threading.Thread(target=target, args=args, daemon=True)
        self._threads.append(thread)
        thread.start()

    def _accept(self) -> None:
        while not self._stop.is_set():
            try:
                client, _ = self._listener.accept()
            except TimeoutError:
                continue
            client.settimeout(None)
            server = socket.create_connection(("127.0.0.1", self._target))
            chunks: Chunks = []
            with self._lock:
                self.connections.append(chunks)
                self._sockets += [client, server]
            self._spawn(self._pump, client, server, True, chunks)
            self._spawn(self._pump, server, client, False, chunks)

    def _pump(self, src: socket.socket, dst: socket.socket, from_client: bool, chunks: Chunks) -> None:
        try:
            while data := src.recv(1 << 16):
                with self._lock:
                    chunks.append((from_client, data))
                dst.sendall(data)
        except OSError:
            pass
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self) -> list[Chunks]:
        """Call once client and server have closed their connections; returns
        the recordings, one per TCP connection in the order they were accepted."""
        self._stop.set()
        for thread in self._threads:  # the acceptor comes first, so this sees every pump
            thread.join(timeout=10)
        for sock in (*self._sockets, self._listener):
            sock.close()
        return self.connections
