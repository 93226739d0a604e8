"""``python -m velmor_sdk mcp -- COMMAND [ARGS...]``: an MCP stdio server, observed.

The child's stdin and stdout are relayed unchanged, one read at a time, while
a copy of each direction goes through a ``JsonRpcParser``; requests are paired
with their responses by id (each direction has its own requests) and every
pair becomes a span. The child's stderr is ours. Neither the command line nor
the environment of the child is exported.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import signal
import subprocess
import sys
import threading
import time
from collections import OrderedDict
from collections.abc import Iterator
from typing import IO

from velmor_sdk import model
from velmor_sdk._cli import spans
from velmor_sdk._cli.exporter import Exporter
from velmor_sdk._velmor_native import Limits, protocol

READ_SIZE = 65536
MAX_PENDING = 4096  # unanswered requests kept per direction; the oldest is reported when it overflows
FORWARDED_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2)


class Pairing:
    """Requests sent one way, waiting for their responses from the other; thread-safe."""

    def __init__(self, exporter: Exporter, trace: model.Id, connection_id: str) -> None:
        self.exporter = exporter
        self.trace = trace
        self.connection_id = connection_id
        self.lock = threading.Lock()
        # keyed by (requests came from the client, id)
        self.pending: OrderedDict[tuple[bool, str], tuple[protocol.JsonRpcMessage, int]] = OrderedDict()

    def observe(self, from_client: bool, messages: list[protocol.JsonRpcMessage]) -> None:
        now = time.time_ns()
        for message in messages:
            if message.kind == "request" and message.id is not None:
                with self.lock:
                    self.pending[(from_client, message.id)] = (message, now)
                    overflow = self.pending.popitem(last=False) if len(self.pending) > MAX_PENDING else None
                if overflow is not None:
                    self._emit(overflow[1][0], None, overflow[1][1], now)
            elif message.kind in ("response", "error") and message.id is not None:
                with self.lock:
                    waiting = self.pending.pop((not from_client, message.id), None)
                if waiting is not None:
                    self._emit(waiting[0], message, waiting[1], now)

    def finish(self) -> None:
        """Requests never answered become spans marked as interrupted."""
        now = time.time_ns()
        with self.lock:
            left = list(self.pending.values())
            self.pending.clear()
        for request, start in left:
            self._emit(request, None, start, now)

    def _emit(
        self, request: protocol.JsonRpcMessage, response: protocol.JsonRpcMessage | None, start: int, end: int
    ) -> None:
        self.exporter.submit(
            spans.mcp_span(self.trace, None, (start, end), request, response, tool_name(request), self.connection_id)
        )


def tool_name(request: protocol.JsonRpcMessage) -> str | None:
    if request.method != "tools/call" or not request.params:
        return None
    try:
        params = json.loads(request.params)
    except ValueError:
        return None
    name = params.get("name") if isinstance(params, dict) else None
    return name if isinstance(name, str) else None


def relay(
    source: IO[bytes] | int, sink: IO[bytes] | None, parser: protocol.JsonRpcParser, from_client: bool, pairing: Pairing
) -> None:
    """Copies source to sink read by read (no line buffering) and observes a copy."""
    fd = source if isinstance(source, int) else source.fileno()
    while True:
        try:
            data = os.read(fd, READ_SIZE)
        except OSError:
            data = b""
        if not data:
            break
        if sink is not None:
            try:
                sink.write(data)
                sink.flush()
            except (BrokenPipeError, OSError, ValueError):
                sink = None  # the reader is gone; keep draining so the writer is not blocked
        pairing.observe(from_client, parser.feed(data))
    if sink is not None:
        try:
            sink.close()
        except OSError:
            pass


@contextlib.contextmanager
def threads_without_forwarded_signals() -> Iterator[None]:
    """Threads started inside inherit a mask blocking the forwarded signals.

    The kernel hands a process signal to any thread that does not block it.
    Python runs handlers only in the main thread, so a signal taken by a helper
    thread (the exporter's timed waits wake it often) would leave the main
    thread asleep in its read, and the child would never be told.
    """
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, FORWARDED_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def exit_status(returncode: int) -> int:
    return 128 - returncode if returncode < 0 else returncode


def run(args: argparse.Namespace) -> int:
    command = list(args.command)
    if command and command[0] == "--":
        command = command[1:]
    if not command:
        print("mcp: give the server command after --, e.g. mcp -- python3 server.py", file=sys.stderr)
        return 2
    with threads_without_forwarded_signals():
        exporter = Exporter(service=args.service, endpoint=args.endpoint, out=args.out, mask=not args.no_mask)
    try:  # after the mask is restored: the child inherits it
        child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0, process_group=0)
    except OSError as error:
        print(f"mcp: cannot start {command[0]}: {error}", file=sys.stderr)
        exporter.close(0)
        return 127
    previous = {
        number: signal.signal(number, lambda received, _frame: child.send_signal(received))
        for number in FORWARDED_SIGNALS
    }
    pairing = Pairing(exporter, model.Id.random(16), f"stdio:{os.path.basename(command[0])}#{child.pid}")
    limits = Limits()
    assert child.stdin is not None and child.stdout is not None
    to_child = threading.Thread(
        target=relay, daemon=True, args=(sys.stdin.fileno(), child.stdin, protocol.JsonRpcParser(limits), True, pairing)
    )
    with threads_without_forwarded_signals():
        to_child.start()
    relay(child.stdout, sys.stdout.buffer, protocol.JsonRpcParser(limits), False, pairing)
    returncode = child.wait()
    for number, handler in previous.items():
        signal.signal(number, handler)
    pairing.finish()
    stats = exporter.close(5.0)
    if exporter.enabled:
        print(
            f"mcp: {stats.submitted} spans, {stats.exported} exported, {stats.dropped} dropped, {stats.failed} failed",
            file=sys.stderr,
        )
    return exit_status(returncode)


def add_parser(commands: argparse._SubParsersAction) -> None:
    parser = commands.add_parser("mcp", help="run an MCP stdio server as a child and export its calls as spans")
    add_export_arguments(parser, "velmor-mcp")
    parser.add_argument("command", nargs=argparse.REMAINDER, metavar="-- COMMAND [ARGS...]")
    parser.set_defaults(handler=run)


def add_export_arguments(parser: argparse.ArgumentParser, service: str) -> None:
    target = parser.add_mutually_exclusive_group()
    target.add_argument("--endpoint", metavar="URL", help="OTLP/HTTP traces URL, e.g. http://127.0.0.1:4318/v1/traces")
    target.add_argument("--out", metavar="DIR", help="write the OTLP bodies into this directory (see inspect)")
    parser.add_argument("--service", default=service, help="service.name of the exported resource")
    parser.add_argument("--no-mask", action="store_true", help="export without PII masking (credentials never are)")
