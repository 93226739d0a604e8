"""The mcp wrapper between the mcp SDK's client and a small stdio server."""

from __future__ import annotations

import asyncio
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from otlp_receiver import attributes, spans_of

mcp = pytest.importorskip("mcp")
from mcp.client.session import ClientSession  # noqa: E402
from mcp.client.stdio import StdioServerParameters, stdio_client  # noqa: E402

SERVER = textwrap.dedent('''
    import sys
    from mcp.server.mcpserver import MCPServer

    server = MCPServer("travel-tools")

    @server.tool()
    def book_flight(destination: str, email: str) -> str:
        """Books a flight."""
        return f"booked {destination} for {email}"

    @server.tool()
    def cancel(booking: str) -> str:
        """Cancels a booking."""
        raise ValueError(f"no booking {booking}")

    print("server starting", file=sys.stderr)
    server.run("stdio")
''')


@pytest.fixture
def server_script(tmp_path):
    path = tmp_path / "server.py"
    path.write_text(SERVER)
    return path


async def session_through_wrapper(wrapper_args, env):
    params = StdioServerParameters(command=sys.executable, args=["-m", "velmor_sdk", "mcp", *wrapper_args], env=env)
    errors = open(os.devnull, "w")
    async with stdio_client(params, errlog=errors) as (read, write):
        async with ClientSession(read, write) as session:
            await session.initialize()
            tools = await session.list_tools()
            ok = await session.call_tool("book_flight", {"destination": "Lisbon", "email": "jane.doe@example.com"})
            failed = await session.call_tool("cancel", {"booking": "B-17"})
            missing = None
            try:
                missing = await session.call_tool("no_such_tool", {})
            except Exception as error:  # the SDK raises for a JSON-RPC error answer
                missing = error
    errors.close()
    return tools, ok, failed, missing


def test_wrapper_relays_and_exports_each_call(server_script, receiver, monkeypatch):
    env = {**os.environ, "SECRET_TOKEN": "sk-live-do-not-export"}
    tools, ok, failed, _ = asyncio.run(
        session_through_wrapper(
            ["--endpoint", receiver.url, "--", sys.executable, str(server_script), "--api-key=sk-arg-do-not-export"],
            env,
        )
    )
    assert sorted(t.name for t in tools.tools) == ["book_flight", "cancel"]
    assert "booked Lisbon" in ok.content[0].text and not ok.is_error
    assert failed.is_error
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and len(spans_of(receiver.requests)) < 5:
        time.sleep(0.05)
    spans = spans_of(receiver.requests)
    by_name = {}
    for span in spans:
        by_name.setdefault(span.name, []).append(span)
    assert {"initialize", "tools/list", "execute_tool book_flight", "execute_tool cancel"} <= set(by_name)
    booked = attributes(by_name["execute_tool book_flight"][0])
    assert booked["rpc.method"].string_value == "tools/call"
    assert by_name["execute_tool book_flight"][0].status.code != 2
    assert by_name["execute_tool cancel"][0].status.code == 2  # STATUS_CODE_ERROR
    unknown = [s for s in spans if s.name == "execute_tool no_such_tool"]
    assert unknown and unknown[0].status.code == 2
    for span in spans:
        assert span.end_time_unix_nano >= span.start_time_unix_nano > 0
    wire = b"".join(r.SerializeToString() for r in receiver.requests)
    assert b"jane.doe@example.com" not in wire  # masked by default
    assert b"sk-live-do-not-export" not in wire and b"sk-arg-do-not-export" not in wire


def test_exit_status_and_bytes_pass_through(tmp_path):
    script = tmp_path / "echo.py"
    script.write_text(
        "import sys\ndata = sys.stdin.buffer.read()\nsys.stdout.buffer.write(data[::-1])\n"
        "sys.stderr.write('to stderr')\nsys.exit(7)\n"
    )
    payload = b'{"jsonrpc":"2.0","id":1,"method":"ping"}\n\x00\xffnot json\r\n'
    result = subprocess.run(
        [sys.executable, "-m", "velmor_sdk", "mcp", "--", sys.executable, str(script)],
        input=payload,
        capture_output=True,
        timeout=60,
    )
    assert result.returncode == 7
    assert result.stdout == payload[::-1]
    assert b"to stderr" in result.stderr


def test_signals_reach_the_child(tmp_path):
    script = tmp_path / "wait.py"
    script.write_text(
        "import signal, sys, time\n"
        "signal.signal(signal.SIGTERM, lambda *a: (sys.stdout.write('got term\\n'), sys.stdout.flush(),"
        " sys.exit(3)))\nprint('ready', flush=True)\ntime.sleep(60)\n"
    )
    wrapper = subprocess.Popen(
        [sys.executable, "-m", "velmor_sdk", "mcp", "--", sys.executable, str(script)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
    )
    assert wrapper.stdout.readline() == b"ready\n"
    wrapper.send_signal(signal.SIGTERM)
    assert wrapper.stdout.readline() == b"got term\n"
    assert wrapper.wait(timeout=30) == 3


def test_helper_threads_leave_the_forwarded_signals_to_the_main_thread():
    # A signal taken by a helper thread never interrupts the main thread's read,
    # so the child would not be told; the helpers must block what is forwarded.
    from velmor_sdk._cli import mcp_wrap

    seen = {}

    def record_mask():
        seen["mask"] = signal.pthread_sigmask(signal.SIG_BLOCK, [])

    before = signal.pthread_sigmask(signal.SIG_BLOCK, [])
    with mcp_wrap.threads_without_forwarded_signals():
        thread = threading.Thread(target=record_mask)
        thread.start()
    thread.join()
    assert set(mcp_wrap.FORWARDED_SIGNALS) <= seen["mask"]
    assert signal.pthread_sigmask(signal.SIG_BLOCK, []) == before


def test_missing_command_is_a_usage_error(capsys):
    from velmor_sdk.__main__ import main

    assert main(["mcp"]) == 2
    assert "give the server command" in capsys.readouterr().err
