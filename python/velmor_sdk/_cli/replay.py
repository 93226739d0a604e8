"""``python -m velmor_sdk replay FILE.har``: LLM exchanges of a HAR file to OTLP."""

from __future__ import annotations

import argparse
import base64
import json
import pathlib
import sys
from typing import Any
from urllib.parse import urlsplit

from velmor_sdk import model
from velmor_sdk._cli import spans
from velmor_sdk._cli.otlp_post import post_bodies
from velmor_sdk._cli.output import Report
from velmor_sdk._velmor_native import Limits, codec, protocol


def _content(obj: dict[str, Any] | None) -> bytes:
    if not obj:
        return b""
    text = obj.get("text") or ""
    if obj.get("encoding") == "base64":
        return base64.b64decode(text)
    return text.encode("utf-8")


def har_exchanges(har: dict[str, Any]) -> list[dict[str, Any]]:
    """Entries as (method, url, request body, status, response body)."""
    entries = har.get("log", {}).get("entries", [])
    out = []
    for entry in entries:
        request, response = entry.get("request", {}), entry.get("response", {})
        out.append(
            {
                "method": request.get("method", "GET"),
                "url": request.get("url", ""),
                "request": _content(request.get("postData")),
                "status": int(response.get("status") or 0),
                "response": _content(response.get("content")),
            }
        )
    return out


def run(args: argparse.Namespace) -> int:
    report = Report()
    try:
        har = json.loads(pathlib.Path(args.file).read_text(encoding="utf-8"))
    except (OSError, ValueError) as error:
        print(f"{args.file}: cannot read the HAR file: {error}", file=sys.stderr)
        return 1
    limits = Limits()
    clock = spans.Clock()
    trace = model.Id.random(16)
    found, rows = [], []
    for exchange in har_exchanges(har):
        url = urlsplit(exchange["url"])
        path = url.path + (f"?{url.query}" if url.query else "")
        semantics = protocol.parse_llm_semantics(url.hostname or "", path, exchange["request"],
                                                 exchange["response"], limits)
        if semantics is None:
            continue
        found.append(spans.llm_span(trace, clock, semantics, url.hostname or "", exchange["method"], path,
                                    exchange["status"], exchange["request"], exchange["response"], []))
        rows.append((exchange["method"], exchange["url"], exchange["status"], semantics.provider,
                     semantics.operation, semantics.request_model, semantics.input_tokens, semantics.output_tokens))
    report.heading(f"{args.file}: {len(rows)} LLM exchanges")
    report.table(["method", "url", "status", "provider", "operation", "model", "in", "out"], rows)
    if not found:
        return 0

    envelope = spans.envelope(found, service=args.service)
    bodies, dropped = codec.encode_otlp_requests(
        envelope, pii_mode="off" if args.no_mask else "mask", limits=limits, compress=not args.no_compress
    )
    report.line(f"\n{len(bodies)} OTLP bodies ({sum(map(len, bodies))} bytes), {dropped} spans dropped")
    if args.out:
        out = pathlib.Path(args.out)
        out.mkdir(parents=True, exist_ok=True)
        suffix = ".pb" if args.no_compress else ".pb.gz"
        for index, body in enumerate(bodies):
            (out / f"otlp-{index:03d}{suffix}").write_bytes(body)
        report.line(f"written to {out}/")
    if args.endpoint:
        answers = post_bodies(args.endpoint, bodies)
        report.table(["body", "bytes", "status", "answer"],
                     [(i, len(b), s, r) for i, (b, (s, r)) in enumerate(zip(bodies, answers))])
        if any(status is None or status >= 300 for status, _ in answers):
            return 1
    return 0


def add_parser(commands: argparse._SubParsersAction) -> None:
    parser = commands.add_parser("replay", help="export the LLM exchanges of a HAR file as OTLP traces")
    parser.add_argument("file", metavar="FILE.har")
    parser.add_argument("--out", metavar="DIR", help="write the OTLP bodies into this directory")
    parser.add_argument("--endpoint", metavar="URL", help="POST the OTLP bodies to this OTLP/HTTP traces URL")
    parser.add_argument("--service", default="velmor-replay", help="service.name of the exported resource")
    parser.add_argument("--no-mask", action="store_true", help="export without PII masking")
    parser.add_argument("--no-compress", action="store_true", help="raw protobuf bodies instead of gzip")
    parser.set_defaults(handler=run)
