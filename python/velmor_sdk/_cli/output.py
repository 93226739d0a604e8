"""Readable output: aligned tables on a terminal, tab-separated text otherwise."""

from __future__ import annotations

import sys
from collections.abc import Sequence
from typing import TextIO


class Report:
    def __init__(self, stream: TextIO | None = None, tables: bool | None = None) -> None:
        self.stream = stream or sys.stdout
        self.tables = self.stream.isatty() if tables is None else tables

    def heading(self, text: str) -> None:
        if self.tables:
            print(f"\n\033[1m{text}\033[0m", file=self.stream)
        else:
            print(f"\n# {text}", file=self.stream)

    def line(self, text: str = "") -> None:
        print(text, file=self.stream)

    def table(self, header: Sequence[str], rows: Sequence[Sequence[object]]) -> None:
        cells = [[str(c) for c in header]] + [[_cell(c) for c in row] for row in rows]
        if not self.tables:
            for row in cells:
                print("\t".join(row), file=self.stream)
            return
        widths = [max(len(row[i]) for row in cells) for i in range(len(header))]
        rule = "+-" + "-+-".join("-" * w for w in widths) + "-+"
        print(rule, file=self.stream)
        for index, row in enumerate(cells):
            print("| " + " | ".join(c.ljust(w) for c, w in zip(row, widths)) + " |", file=self.stream)
            if index == 0:
                print(rule, file=self.stream)
        print(rule, file=self.stream)


def _cell(value: object) -> str:
    if value is None:
        return "-"
    text = str(value)
    return text if len(text) <= 72 else text[:69] + "..."
