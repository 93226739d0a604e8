"""``python -m velmor_sdk replay FILE.har``: LLM exchanges of a HAR file to OTLP."""

from __future__ import annotations

import argparse
import base64
import datetime
import json
import pathlib
import sys
import time
from typing import Any
from urllib.parse import urlsplit

from velmor_sdk import model
from velmor_sdk._cli import spans
from velmor_sdk._cli.otlp_post import post_bodies
from velmor_sdk._cli.output import Report
from velmor_sdk._velmor_native import Limits, codec, protocol


def _content(obj: Any) -> bytes:
    if not isinstance(obj, dict):
        return b""
    text = obj.get("text")
    if not isinstance(text, str):
        return b""
    if obj.get("encoding") == "base64":
        try:
            return base64.b64decode(text)
        except ValueError:
            return b""
    return text.encode("utf-8", "surrogatepass")


def _headers(message: dict[str, Any]) -> list[tuple[str, str]]:
    """Name/value pairs; HTTP/2 pseudo-headers (":authority" ...) are left out, the URL carries them."""
    pairs = []
    for item in message.get("headers") or []:
        if isinstance(item, dict) and isinstance(item.get("name"), str) and not item["name"].startswith(":"):
            pairs.append((item["name"], str(item.get("value", ""))))
    return pairs


def _ms(value: Any) -> float:
    """A HAR duration in milliseconds; -1 and missing mean "not available" and count as 0."""
    return float(value) if isinstance(value, (int, float)) and not isinstance(value, bool) and value > 0 else 0.0


def _started_ns(entry: dict[str, Any]) -> int | None:
    text = entry.get("startedDateTime")
    if not isinstance(text, str):
        return None
    try:
        when = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    except ValueError:
        return None
    if when.tzinfo is None:
        when = when.replace(tzinfo=datetime.UTC)
    seconds = int(when.timestamp())
    return seconds * 1_000_000_000 + when.microsecond * 1000


def _timing(entry: dict[str, Any]) -> model.Timing:
    timings = entry.get("timings") if isinstance(entry.get("timings"), dict) else {}
    assert isinstance(timings, dict)
    ssl_ms = _ms(timings.get("ssl"))
    # In HAR, "connect" includes "ssl".
    return model.Timing(
        tcp_connect_ms=max(0.0, _ms(timings.get("connect")) - ssl_ms),
        tls_handshake_ms=ssl_ms,
        ttfb_ms=_ms(timings.get("send")) + _ms(timings.get("wait")),
        transfer_ms=_ms(timings.get("receive")),
    )


def har_exchanges(har: dict[str, Any], now_ns: int | None = None) -> list[spans.HttpExchange]:
    """The entries of a HAR log, with their own times, URL scheme and port, and headers."""
    log = har.get("log") if isinstance(har, dict) else None
    entries = log.get("entries") if isinstance(log, dict) else None
    fallback = time.time_ns() if now_ns is None else now_ns
    out = []
    for entry in entries if isinstance(entries, list) else []:
        if not isinstance(entry, dict):
            continue
        request = entry.get("request") if isinstance(entry.get("request"), dict) else {}
        response = entry.get("response") if isinstance(entry.get("response"), dict) else {}
        assert isinstance(request, dict) and isinstance(response, dict)
        url = urlsplit(str(request.get("url", "")))
        scheme = url.scheme or "https"
        try:
            port = url.port or (80 if scheme in ("http", "ws") else 443)
        except ValueError:
            port = 443
        start = _started_ns(entry)
        start = fallback if start is None else start
        try:
            status = int(response.get("status") or 0)
        except (TypeError, ValueError):
            status = 0
        timing = _timing(entry)
        duration_ms = _ms(entry.get("time")) or (
            timing.tcp_connect_ms + timing.tls_handshake_ms + timing.ttfb_ms + timing.transfer_ms
        )
        out.append(
            spans.HttpExchange(
                method=str(request.get("method") or "GET"),
                scheme=scheme,
                host=url.hostname or "",
                port=port,
                path=(url.path or "/") + (f"?{url.query}" if url.query else ""),
                status=status,
                request_body=_content(request.get("postData")),
                response_body=_content(response.get("content")),
                start_ns=start,
                end_ns=start + int(duration_ms * 1_000_000),
                request_headers=_headers(request),
                response_headers=_headers(response),
                timing=timing,
                connection_id=str(entry.get("connection") or f"{url.hostname}:{port}"),
            )
        )
    return out


def run(args: argparse.Namespace) -> int:
    report = Report()
    try:
        har = json.loads(pathlib.Path(args.file).read_text(encoding="utf-8-sig"))
    except (OSError, ValueError) as error:
        print(f"{args.file}: cannot read the HAR file: {error}", file=sys.stderr)
        return 1
    limits = Limits()
    trace = model.Id.random(16)
    found, rows = [], []
    for exchange in har_exchanges(har):
        semantics = protocol.parse_llm_semantics(
            exchange.host, exchange.path, exchange.request_body, exchange.response_body, limits
        )
        if semantics is None:
            continue
        found.append(spans.llm_span(trace, semantics, exchange))
        rows.append(
            (
                exchange.method,
                exchange.url,
                exchange.status,
                semantics.provider,
                semantics.operation,
                semantics.request_model,
                semantics.input_tokens,
                semantics.output_tokens,
            )
        )
    report.heading(f"{args.file}: {len(rows)} LLM exchanges")
    report.table(["method", "url", "status", "provider", "operation", "model", "in", "out"], rows)
    if not found:
        return 0

    envelope = spans.envelope(found, service=args.service, environment="replay")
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
        report.table(
            ["body", "bytes", "status", "answer"],
            [(i, len(b), s, r) for i, (b, (s, r)) in enumerate(zip(bodies, answers))],
        )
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
