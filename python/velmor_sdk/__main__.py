"""Command line of the velmor native core: ``python -m velmor_sdk``."""

from __future__ import annotations

import argparse
import struct
import sys

from velmor_sdk import _velmor_native as native
from velmor_sdk._cli import demo, inspect_file, mcp_wrap, proxy, replay


def _grpc_sample() -> bytes:
    """Two length-prefixed gRPC messages, the second marked compressed."""
    first = b"\x0a\x05hello"
    second = b"\x1f\x8b\x08\x00"
    return b"\x00" + struct.pack(">I", len(first)) + first + b"\x01" + struct.pack(">I", len(second)) + second


def cmd_info(_: argparse.Namespace) -> int:
    print(f"velmor_sdk._velmor_native {native.__version__}")
    print()
    print("Default limits:")
    defaults = native.limits_defaults()
    width = max(len(name) for name in defaults)
    for name, value in defaults.items():
        print(f"  {name:<{width}}  {value}")
    body = _grpc_sample()
    frames = native.protocol.parse_grpc_frames(body)
    print()
    print(f"gRPC framing of a {len(body)}-byte sample body:")
    for index, message in enumerate(frames.messages):
        print(f"  message {index}: length={message.length} compressed={message.compressed}")
    print(f"  truncated={frames.truncated}")
    print(f"  status 0 is {native.protocol.grpc_status_name(0)}, 14 is {native.protocol.grpc_status_name(14)}")
    return 0


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m velmor_sdk", description=__doc__)
    parser.set_defaults(handler=cmd_info)
    commands = parser.add_subparsers(title="commands")
    info = commands.add_parser("info", help="version, default limits and a gRPC framing sample")
    info.set_defaults(handler=cmd_info)
    demo.add_parser(commands)
    inspect_file.add_parser(commands)
    replay.add_parser(commands)
    mcp_wrap.add_parser(commands)
    proxy.add_parser(commands)
    return parser


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    return int(args.handler(args))


if __name__ == "__main__":
    sys.exit(main())
