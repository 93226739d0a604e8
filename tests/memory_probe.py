"""Peak memory of one call, measured in a child process.

The child builds its input, clears its resident high-water mark, runs the
call and reports how far the mark rose above the resident size it started
from. An address-space limit backs the measurement up: a call that would run
away is stopped by MemoryError (or killed) instead of taking the machine.
"""

from __future__ import annotations

import json
import os
import resource
import subprocess
import sys
import textwrap

MIB = 1 << 20


def sanitized() -> bool:
    """AddressSanitizer reserves terabytes of address space and quarantines
    freed memory: neither an address-space limit nor a resident peak means
    anything under it."""
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


_CHILD = r"""
import gc, json, sys, traceback

def status(field):
    with open("/proc/self/status") as handle:
        for line in handle:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise LookupError(field)

import velmor_sdk._velmor_native as native
protocol, codec = native.protocol, native.codec
{setup}
gc.collect()
try:
    with open("/proc/self/clear_refs", "w") as handle:
        handle.write("5")  # resets VmHWM to the current resident size
except OSError:
    pass
start = status("VmRSS")
floor = max(start, status("VmHWM"))
error = None
try:
{work}
except BaseException as exc:  # reported, not raised: the parent judges it
    error = f"{{type(exc).__name__}}: {{exc}}"
peak = status("VmHWM")
print(json.dumps({{"growth": peak - start, "resolution": floor - start, "error": error,
                  "facts": globals().get("facts", {{}})}}))
"""


def peak_growth(setup: str, work: str, address_space: int = 2048 * MIB, timeout: float = 60.0) -> dict:
    """Runs `setup`, then `work` (both Python source) in a child and returns
    {"growth": bytes the resident peak rose during `work`, "error": the text
    of an exception `work` raised, or None, "facts": the dict `setup` left
    in `facts` (sizes of what it built)}."""
    code = _CHILD.format(setup=textwrap.dedent(setup), work=textwrap.indent(textwrap.dedent(work), "    "))

    def limit() -> None:
        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

    done = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        timeout=timeout,
        preexec_fn=limit,
        env=dict(os.environ),
        check=False,
    )
    if done.returncode != 0 or not done.stdout.strip():
        raise AssertionError(f"child failed ({done.returncode}): {done.stderr[-2000:]}")
    result = json.loads(done.stdout.strip().splitlines()[-1])
    if result["resolution"] > 16 * MIB:
        raise AssertionError(f"cannot reset the resident peak: {result['resolution']} bytes already above the start")
    return result
