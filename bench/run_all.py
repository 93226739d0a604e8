"""Runs every benchmark in bench/ and prints one table of ratios against the peers.

Usage: python3 bench/run_all.py [--quick] [NAME ...]

Each bench_<area>.py defines run(quick) returning rows
{"case", "ours_s", "peer", "peer_s"}; the ratio is peer time over ours
(higher is better for us).
"""

from __future__ import annotations

import argparse
import importlib.util
import pathlib
import sys
import traceback

HERE = pathlib.Path(__file__).resolve().parent


def load(path: pathlib.Path):
    spec = importlib.util.spec_from_file_location(path.stem, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[path.stem] = module
    spec.loader.exec_module(module)
    return module


def format_seconds(seconds: float) -> str:
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds * 1e6:.1f} us"


def print_table(rows: list[dict]) -> None:
    header = ("area", "case", "ours", "peer", "peer time", "ratio")
    lines = [
        (
            row["area"],
            row["case"],
            format_seconds(row["ours_s"]),
            row["peer"],
            format_seconds(row["peer_s"]),
            f"{row['peer_s'] / row['ours_s']:.1f}x" if row["ours_s"] > 0 else "-",
        )
        for row in rows
    ]
    widths = [max(len(str(cell)) for cell in column) for column in zip(header, *lines)]
    for line in [header, tuple("-" * w for w in widths), *lines]:
        print("  ".join(str(cell).ljust(w) for cell, w in zip(line, widths)).rstrip())


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small inputs, a few seconds per area")
    parser.add_argument("names", nargs="*", help="areas to run (default: all)")
    args = parser.parse_args(argv)
    sys.path.insert(0, str(HERE))

    rows: list[dict] = []
    failed = False
    for path in sorted(HERE.glob("bench_*.py")):
        area = path.stem.removeprefix("bench_")
        if args.names and area not in args.names:
            continue
        print(f"running {area} ...", file=sys.stderr, flush=True)
        try:
            for row in load(path).run(quick=args.quick):
                rows.append({"area": area, **row})
        except Exception:  # one broken benchmark must not hide the others
            traceback.print_exc()
            failed = True
    print_table(rows)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
