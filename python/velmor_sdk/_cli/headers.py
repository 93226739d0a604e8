"""Headers as span attributes, with credentials dropped outright.

Credentials are never exported, whatever the masking mode: a masked token is
still a token prefix and a length, so these headers are left out entirely.
"""

from __future__ import annotations

from collections.abc import Iterable
from urllib.parse import parse_qsl, urlencode

CREDENTIAL_HEADERS = frozenset(
    {
        "authorization",
        "proxy-authorization",
        "x-api-key",
        "api-key",
        "x-goog-api-key",
        "cookie",
        "set-cookie",
    }
)
# A signed URL's signature and credential scope (AWS SigV4, Google V4) grant
# access until they expire, as a token does.
CREDENTIAL_WORDS = ("token", "secret", "key", "auth", "password", "session", "signature", "credential")


def is_credential(name: str) -> bool:
    lowered = name.strip().lower()
    return lowered in CREDENTIAL_HEADERS or any(word in lowered for word in CREDENTIAL_WORDS)


def header_attributes(prefix: str, headers: Iterable[tuple[str, str]]) -> list[tuple[str, object]]:
    """OpenTelemetry ``http.request.header.<name>`` style pairs, credentials left out.

    Repeated headers are joined with ", " in their order, as HTTP allows."""
    merged: dict[str, list[str]] = {}
    for name, value in headers:
        if is_credential(name):
            continue
        merged.setdefault(name.strip().lower(), []).append(value)
    return [(f"{prefix}{name}", ", ".join(values)) for name, values in merged.items()]


def header(headers: Iterable[tuple[str, str]], name: str) -> str | None:
    name = name.lower()
    return next((value for key, value in headers if key.lower() == name), None)


def strip_credential_query(path: str) -> str:
    """The path with query parameters named like credentials (``?key=...``, ``access_token=...``) left out."""
    base, mark, query = path.partition("?")
    if not mark:
        return path
    kept = [(name, value) for name, value in parse_qsl(query, keep_blank_values=True) if not is_credential(name)]
    return base + ("?" + urlencode(kept) if kept else "")
