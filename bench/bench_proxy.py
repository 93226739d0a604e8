"""The proxy against a direct connection: latency added per streamed event, throughput on 1 MiB bodies.

The upstream is a small threaded socket server in this process; the proxy runs
as `python -m velmor_sdk proxy` in its own process, exporting nowhere (so the
figures are the relay and the parsing, not a collector). Latency is measured
on one clock: the upstream stamps each server-sent event with the time it
writes it, the client subtracts on arrival. Rows report the direct figure as
the peer, so a ratio near 1 means the proxy adds little.
"""

from __future__ import annotations

import http.client
import os
import pathlib
import signal
import socket
import statistics
import subprocess
import sys
import time

from timing import best_of

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from socket_upstream import SocketUpstream  # noqa: E402

EVENT_GAP_S = 0.002
BODY = os.urandom(1 << 20)


def upstream_answer(events: int):
    """POST /stream: chunked server-sent events stamped with perf_counter_ns; POST /echo: the body back."""

    def answer(conn: socket.socket, head: bytes, body: bytes) -> None:
        if head.startswith(b"POST /stream"):
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n")
            for _ in range(events):
                event = b"data: %d\n\n" % time.perf_counter_ns()
                conn.sendall(b"%x\r\n%s\r\n" % (len(event), event))
                time.sleep(EVENT_GAP_S)
            conn.sendall(b"0\r\n\r\n")
        else:
            conn.sendall(
                b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                b"Content-Length: %d\r\n\r\n" % len(body) + body
            )

    return answer


def event_delays(port: int) -> list[float]:
    """Seconds from the upstream writing each event to this client reading it."""
    delays = []
    with socket.create_connection(("127.0.0.1", port)) as conn:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn.sendall(b"POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}")
        buffer = b""
        while not buffer.endswith(b"0\r\n\r\n"):
            data = conn.recv(65536)
            now = time.perf_counter_ns()
            if not data:
                break
            buffer += data
            for line in data.split(b"\n"):
                if line.startswith(b"data: "):
                    delays.append((now - int(line[6:])) / 1e9)
    return delays


def echo(port: int, count: int) -> None:
    conn = http.client.HTTPConnection("127.0.0.1", port)
    for _ in range(count):
        conn.request("POST", "/echo", body=BODY, headers={"Content-Type": "application/octet-stream"})
        answer = conn.getresponse()
        if len(answer.read()) != len(BODY):
            raise RuntimeError("short echo")
    conn.close()


# The floor: the least an asyncio relay can do (no parsing, no Host, no spans), as a competent user writes it.
BARE_RELAY = """
import asyncio, sys
async def main(port):
    async def handle(reader, writer):
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", port, limit=1 << 20)
        async def pipe(source, sink):
            while data := await source.read(262144):
                sink.write(data)
                await sink.drain()
            sink.close()
        await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer), return_exceptions=True)
    server = await asyncio.start_server(handle, "127.0.0.1", 0, limit=1 << 20)
    print("listening on http://127.0.0.1:%d" % server.sockets[0].getsockname()[1], file=sys.stderr, flush=True)
    await asyncio.Event().wait()
asyncio.run(main(int(sys.argv[1])))
"""


def start_proxy(upstream_port: int, bare: bool = False) -> tuple[subprocess.Popen[str], int]:
    command = (
        [sys.executable, "-c", BARE_RELAY, str(upstream_port)]
        if bare
        else [
            sys.executable,
            "-m",
            "velmor_sdk",
            "proxy",
            "--upstream",
            f"http://127.0.0.1:{upstream_port}",
            "--listen",
            "127.0.0.1:0",
        ]
    )
    process = subprocess.Popen(command, stderr=subprocess.PIPE, text=True)
    assert process.stderr is not None
    line = process.stderr.readline()
    return process, int(line.split("listening on http://127.0.0.1:")[1].split()[0])


def run(quick: bool) -> list[dict]:
    events = 100 if quick else 400
    rounds = 2 if quick else 5
    bodies = 5 if quick else 20
    upstream = SocketUpstream(upstream_answer(events))
    proxy, proxy_port = start_proxy(upstream.port)
    bare, bare_port = start_proxy(upstream.port, bare=True)
    try:
        direct: list[float] = []
        proxied: list[float] = []
        direct_s = proxied_s = bare_s = float("inf")
        for _ in range(rounds):  # interleaved, so all see the same background load
            direct += event_delays(upstream.port)
            proxied += event_delays(proxy_port)
            direct_s = min(direct_s, best_of(lambda: echo(upstream.port, bodies), 1))
            proxied_s = min(proxied_s, best_of(lambda: echo(proxy_port, bodies), 1))
            bare_s = min(bare_s, best_of(lambda: echo(bare_port, bodies), 1))
    finally:
        proxy.send_signal(signal.SIGINT)
        proxy.wait(30)
        bare.kill()
        bare.wait(30)
        upstream.close()
    rows = []
    for label, pick in (("median", statistics.median), ("p99", lambda xs: sorted(xs)[int(len(xs) * 0.99) - 1])):
        ours, peer = pick(proxied), pick(direct)
        rows.append(
            {
                "case": f"streamed event delay {label} ({rounds}x{events} events, +{(ours - peer) * 1e3:.3f} ms added)",
                "ours_s": ours,
                "peer": "direct connection",
                "peer_s": peer,
            }
        )
    mib = bodies * 2 * len(BODY) / (1 << 20)
    rows.append(
        {
            "case": f"{bodies} x 1 MiB POST + 1 MiB answer, keep-alive "
            f"({mib / proxied_s:.0f} MiB/s vs {mib / direct_s:.0f} MiB/s)",
            "ours_s": proxied_s,
            "peer": "direct connection",
            "peer_s": direct_s,
        }
    )
    rows.append(
        {
            "case": f"{bodies} x 1 MiB POST + 1 MiB answer, keep-alive ({mib / proxied_s:.0f} MiB/s "
            f"vs {mib / bare_s:.0f} MiB/s)",
            "ours_s": proxied_s,
            "peer": "bare asyncio byte relay (floor)",
            "peer_s": bare_s,
        }
    )
    return rows
