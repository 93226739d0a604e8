"""Posting OTLP/HTTP protobuf bodies to a collector."""

from __future__ import annotations

import gzip
import urllib.error
import urllib.request


def post_bodies(endpoint: str, bodies: list[bytes], timeout: float = 10.0) -> list[tuple[int | None, str]]:
    """POSTs each body and returns (HTTP status or None, short answer) per body."""
    if not endpoint.startswith(("http://", "https://")):
        raise ValueError(f"endpoint must be an http:// or https:// URL, got {endpoint!r}")
    answers: list[tuple[int | None, str]] = []
    for body in bodies:
        headers = {"Content-Type": "application/x-protobuf"}
        if body[:2] == b"\x1f\x8b":
            headers["Content-Encoding"] = "gzip"
        request = urllib.request.Request(endpoint, data=body, headers=headers, method="POST")
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                answers.append((response.status, response.reason))
        except urllib.error.HTTPError as error:
            answers.append((error.code, error.reason))
        except (urllib.error.URLError, OSError) as error:
            answers.append((None, str(getattr(error, "reason", error))))
    return answers


def is_gzip(body: bytes) -> bool:
    return body[:2] == b"\x1f\x8b"


def gunzip(body: bytes) -> bytes:
    return gzip.decompress(body)
