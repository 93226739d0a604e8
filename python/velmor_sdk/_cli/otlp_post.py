"""Posting OTLP/HTTP protobuf bodies to a collector."""

from __future__ import annotations

import email.utils
import gzip
import time
import urllib.error
import urllib.request
from typing import NamedTuple


class Answer(NamedTuple):
    status: int | None  # None when no HTTP answer came (refused, timed out)
    reason: str
    retry_after: float | None = None  # seconds the collector asked us to wait

    @property
    def ok(self) -> bool:
        return self.status is not None and 200 <= self.status < 300

    @property
    def retryable(self) -> bool:
        """429 and 5xx, and no answer at all, may succeed later; other answers will not."""
        return self.status is None or self.status == 429 or self.status >= 500


def check_endpoint(endpoint: str) -> None:
    if not endpoint.startswith(("http://", "https://")):
        raise ValueError(f"endpoint must be an http:// or https:// URL, got {endpoint!r}")


def post_body(endpoint: str, body: bytes, timeout: float = 10.0) -> Answer:
    check_endpoint(endpoint)
    headers = {"Content-Type": "application/x-protobuf"}
    if is_gzip(body):
        headers["Content-Encoding"] = "gzip"
    request = urllib.request.Request(endpoint, data=body, headers=headers, method="POST")
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            response.read()
            return Answer(response.status, response.reason)
    except urllib.error.HTTPError as error:
        retry_after = parse_retry_after(error.headers.get("Retry-After") if error.headers else None)
        error.close()
        return Answer(error.code, str(error.reason), retry_after)
    except (urllib.error.URLError, OSError, ValueError) as error:
        return Answer(None, str(getattr(error, "reason", error)))


def post_bodies(endpoint: str, bodies: list[bytes], timeout: float = 10.0) -> list[tuple[int | None, str]]:
    """POSTs each body and returns (HTTP status or None, short answer) per body."""
    check_endpoint(endpoint)
    return [post_body(endpoint, body, timeout)[:2] for body in bodies]


def parse_retry_after(value: str | None) -> float | None:
    """Retry-After as seconds from now: delta-seconds or an HTTP date; None when absent or unreadable."""
    if not value:
        return None
    value = value.strip()
    if value.isdigit():
        return float(value)
    try:
        when = email.utils.parsedate_to_datetime(value)
    except (TypeError, ValueError):
        return None
    return max(0.0, when.timestamp() - time.time())


def is_gzip(body: bytes) -> bool:
    return body[:2] == b"\x1f\x8b"


def gunzip(body: bytes) -> bytes:
    return gzip.decompress(body)
