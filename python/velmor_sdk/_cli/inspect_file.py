"""``python -m velmor_sdk inspect FILE``: an envelope or OTLP body as JSON."""

from __future__ import annotations

import argparse
import base64
import json
import sys
from typing import Any

from velmor_sdk._cli.otlp_post import gunzip, is_gzip
from velmor_sdk._velmor_native import codec

ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"


def decode(data: bytes) -> tuple[str, dict[str, Any]]:
    """Detects the format and decodes it; raises ValueError when it is neither."""
    if data.startswith(ZSTD_MAGIC):
        return "envelope", codec.decode_envelope_py(data)
    if is_gzip(data):
        try:
            data = gunzip(data)
        except (OSError, EOFError) as error:
            raise ValueError(f"not a valid gzip body: {error}") from error
        return "otlp (gzip)", codec.decode_otlp_traces(data)
    return "otlp", codec.decode_otlp_traces(data)


def jsonable(value: Any, key: str = "") -> Any:
    if isinstance(value, dict):
        return {k: jsonable(v, k) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [jsonable(v, key) for v in value]
    if isinstance(value, bytes):
        if key.endswith("_id") or key == "active_span_id_at_capture":
            return value.hex()
        try:
            return value.decode("utf-8")
        except UnicodeDecodeError:
            return {"base64": base64.b64encode(value).decode("ascii")}
    return value


def run(args: argparse.Namespace) -> int:
    with open(args.file, "rb") as handle:
        data = handle.read()
    try:
        kind, decoded = decode(data)
    except ValueError as error:
        print(f"{args.file}: not an envelope or an OTLP traces body: {error}", file=sys.stderr)
        return 1
    print(f"{args.file}: {kind}, {len(data)} bytes", file=sys.stderr)
    json.dump(jsonable(decoded), sys.stdout, indent=2 if not args.compact else None, ensure_ascii=False)
    print()
    return 0


def add_parser(commands: argparse._SubParsersAction) -> None:
    parser = commands.add_parser("inspect", help="print an envelope file or an OTLP body (gzip or raw) as JSON")
    parser.add_argument("file", metavar="FILE")
    parser.add_argument("--compact", action="store_true", help="one line of JSON")
    parser.set_defaults(handler=run)
