"""PII masking of 1 MiB texts through encode_otlp_traces.

Our time for a text is the time of encode_otlp_traces(envelope, "mask") minus
the time of the same call with "off" (mapping and protobuf encoding of the
same span), both best of several runs: what remains is the masking walk over
the one 1 MiB attribute value.

Peer for realistic prompt text (prose, code, JSON and a few findings): Python's
`re` running the same fifteen-row table (read from src/velmor/pii/patterns.cpp)
with the same iteration, validators, trimming and assembly
(tests/cpp/pii_reference.py). Adversarial inputs (the runs that make a
backtracking search quadratic) have no `re` peer, which takes minutes on
several of them; their peer is five times our time on the clean text, so a
ratio of at least 1 means the input stays within 5x of clean text."""

from __future__ import annotations

import json
import pathlib
import random
import re
import sys
import time
from collections.abc import Callable

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "cpp"))

import pii_reference  # noqa: E402
from envelope_graph import make_envelope, make_span  # noqa: E402
from velmor_sdk._velmor_native import Limits, codec  # noqa: E402
from velmor_sdk.model import Id, SpanContext  # noqa: E402

MIB = 1 << 20
LIMITS = Limits(max_otlp_attribute_bytes=16 * MIB, max_otlp_request_bytes=64 * MIB)


def table() -> list[dict]:
    """The engine's pattern table, read from its source."""
    source = (ROOT / "src" / "velmor" / "pii" / "patterns.cpp").read_text()
    row = re.compile(
        r'\{"(\w+)",\s*R"\((.*?)\)",\s*Validator::(\w+),\s*(?:"([^"]*)"|std::nullopt),\s*(true|false),', re.S
    )
    rows = [
        {"category": c, "expression": e, "validator": v, "mask": m or None, "trim": t == "true", "re": re.compile(e)}
        for c, e, v, m, t in row.findall(source)
    ]
    assert len(rows) == 15, len(rows)
    return rows


def prompt_text(size: int, seed: int = 3) -> str:
    rng = random.Random(seed)
    words = (
        "the of and to in is that for it as with was on be by this are or an from at which not have has but can "
        "will code function return value data model token request response user assistant system message prompt "
        "output input error result config server client cache retry stream agent tool call schema field"
    ).split()
    findings = [
        "jane.doe@example.com",
        "(555) 123-4567",
        "4111 1111 1111 1111",
        "123-45-6789",
        "10.0.0.1",
        "2001:db8::1",
        "021000021",
        "GB82WEST12345698765432",
        "sk-proj_AbCdEfGhIjKlMnOpQrSt",
        "Bearer abcdefghijklmnop1234",
    ]
    parts, total = [], 0
    while total < size:
        k = rng.random()
        if k < 0.45:
            s = " ".join(rng.choice(words) for _ in range(rng.randint(8, 30))).capitalize() + ". "
            if rng.random() < 0.03:
                s += f"Contact {rng.choice(findings)} for details. "
            if rng.random() < 0.05:
                s += "Übersicht: naïve café — 東京 🙂. "
        elif k < 0.75:
            s = (
                f"def handler_{rng.randrange(999)}(event, ctx=None):\n"
                f"    retries = {rng.randrange(10)}  # v1.{rng.randrange(20)}.{rng.randrange(9)}\n"
                f"    return {{'status': {rng.choice([200, 404, 500])}, 'elapsed_ms': {rng.random() * 100:.2f}}}\n"
            )
        else:
            s = (
                json.dumps(
                    {
                        "id": f"msg_{rng.randrange(10**9):09d}",
                        "role": rng.choice(["user", "assistant", "tool"]),
                        "content": " ".join(rng.choice(words) for _ in range(12)),
                        "created": 1_700_000_000 + rng.randrange(10**6),
                        "ts": f"2024-05-01T12:{rng.randrange(60):02d}:00Z",
                    }
                )
                + "\n"
            )
        parts.append(s)
        total += len(s.encode())
    return "".join(parts)


def fit(piece: str, size: int) -> str:
    return (piece * (size // len(piece) + 1))[:size]


def adversarial(size: int) -> dict[str, str]:
    return {
        "local-part run before '@'": fit("a", size - 1) + "@",
        "local-part runs and '@'s": fit("a" * 4000 + "@", size),
        "'@'s without a domain": fit("a" * 29 + "@", size),
        "dotted digit run": fit("1.", size),
        "hex-and-colon run": fit("ab:", size),
        "hex-colon pairs then colons": "a:b:" + fit(":", size - 5) + "g",
        "near-miss card numbers": fit("4111 1111 1111 1112 ", size),
        "digits and spaces": fit("1 ", size),
        "PEM headers without end": fit("-----BEGIN RSA PRIVATE KEY-----\n", size),
        "bearer and whitespace": fit("bearer" + " " * 58, size),
        "upper-case letters and digits": fit("AB12", size),
    }


def best(fn: Callable[[], object], repeat: int) -> float:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def masking_time(text: str, repeat: int) -> float:
    env = make_envelope(
        spans=[make_span(context=SpanContext(Id(b"\x01" * 16), Id(b"\x02" * 8)), extra=[("text", text)])]
    )
    codec.encode_otlp_traces(env, "mask", limits=LIMITS)  # the engine is built once per process
    masked = best(lambda: codec.encode_otlp_traces(env, "mask", limits=LIMITS), repeat)
    plain = best(lambda: codec.encode_otlp_traces(env, "off", limits=LIMITS), repeat)
    return max(masked - plain, 1e-7)


def run(quick: bool = False) -> list[dict]:
    size = MIB // 8 if quick else MIB
    repeat = 3 if quick else 5
    rows_table = table()
    text = prompt_text(size)
    label = f"{size // 1024} KiB"

    def peer() -> str | None:
        found = pii_reference.find(text, rows_table)
        return pii_reference.assemble(text, found, rows_table) if found else None

    clean = masking_time(text, repeat)
    rows = [
        {
            "case": f"mask realistic prompt text, {label}",
            "ours_s": clean,
            "peer": "Python re, same table",
            "peer_s": best(peer, 1 if quick else 2),
        }
    ]
    for name, adversarial_text in adversarial(size).items():
        rows.append(
            {
                "case": f"mask adversarial: {name}, {label}",
                "ours_s": masking_time(adversarial_text, repeat),
                "peer": "5x ours on realistic text",
                "peer_s": 5 * clean,
            }
        )
    return rows


if __name__ == "__main__":
    quick = "--quick" in sys.argv
    results = run(quick)
    size = MIB // 8 if quick else MIB
    print(f"{'case':<60} {'ours ms':>9} {'MB/s':>8} {'peer':<28} {'peer ms':>9} {'ratio':>7}")
    for r in results:
        print(
            f"{r['case']:<60} {r['ours_s'] * 1e3:>9.2f} {size / r['ours_s'] / 1e6:>8.0f} {r['peer']:<28} "
            f"{r['peer_s'] * 1e3:>9.2f} {r['peer_s'] / r['ours_s']:>7.1f}"
        )
