"""replay on HAR files as an intercepting proxy and a browser write them.

tests/fixtures/mitmproxy_openai.har was recorded with mitmdump 11.0.2
(``--mode reverse:http://127.0.0.1:18081@18080 --set hardump=...``) in front
of a local fake of the chat completions endpoint, with the official openai
SDK making one plain and one streamed call through it (dummy API key).
"""

from __future__ import annotations

import base64
import datetime
import gzip
import json
import pathlib

import pytest
from opentelemetry.proto.collector.trace.v1.trace_service_pb2 import ExportTraceServiceRequest

from llm_exchanges import ANTHROPIC_REPLY
from otlp_receiver import attributes, spans_of
from velmor_sdk.__main__ import main

FIXTURE = pathlib.Path(__file__).parent / "fixtures" / "mitmproxy_openai.har"


def replayed(tmp_path, har_path, *extra):
    out = tmp_path / "out"
    assert main(["replay", str(har_path), "--out", str(out), *extra]) == 0
    requests = []
    for path in sorted(out.iterdir()):
        request = ExportTraceServiceRequest()
        request.ParseFromString(gzip.decompress(path.read_bytes()))
        requests.append(request)
    return spans_of(requests), b"".join(r.SerializeToString() for r in requests)


def unix_ns(text):
    when = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    return int(when.timestamp()) * 1_000_000_000 + when.microsecond * 1000


def test_intercepting_proxy_har_keeps_times_scheme_port_and_headers(tmp_path):
    entries = json.loads(FIXTURE.read_text())["log"]["entries"]
    spans, wire = replayed(tmp_path, FIXTURE, "--no-mask")
    assert len(spans) == len(entries) == 2
    for span, entry in zip(sorted(spans, key=lambda s: s.start_time_unix_nano), entries):
        values = attributes(span)
        assert span.start_time_unix_nano == unix_ns(entry["startedDateTime"])
        assert span.end_time_unix_nano == span.start_time_unix_nano + int(entry["time"] * 1_000_000)
        assert values["url.full"].string_value == "http://127.0.0.1:18081/v1/chat/completions"
        assert values["server.port"].int_value == 18081
        assert values["http.request.header.content-type"].string_value == "application/json"
        assert values["http.response.header.content-type"].string_value in ("application/json", "text/event-stream")
        assert values["gen_ai.request.model"].string_value == "gpt-4o-mini"
    tokens = sorted(attributes(s)["gen_ai.usage.output_tokens"].int_value for s in spans)
    assert tokens == [4, 7]
    # Credentials never leave, even unmasked.
    assert b"sk-recorded-dummy-key" not in wire and b"authorization" not in wire.lower()


def test_browser_har_with_http2_headers_and_base64_content(tmp_path):
    body = ANTHROPIC_REPLY
    request = json.dumps(
        {"model": "claude-sonnet-4-5", "max_tokens": 8, "messages": [{"role": "user", "content": "hi"}]}
    )
    entry = {
        "startedDateTime": "2026-12-13T10:00:00.250Z",
        "time": 321.5,
        "request": {
            "method": "POST",
            "url": "https://gateway.example.com:8443/v1/messages",
            "httpVersion": "h2",
            "headers": [
                {"name": ":authority", "value": "gateway.example.com:8443"},
                {"name": "x-api-key", "value": "sk-ant-browser-key"},
                {"name": "anthropic-version", "value": "2023-06-01"},
                {"name": "cookie", "value": "sid=abc"},
            ],
            "queryString": [],
            "cookies": [{"name": "sid", "value": "abc"}],
            "headersSize": -1,
            "bodySize": len(request),
            "postData": {"mimeType": "application/json", "text": request},
        },
        "response": {
            "status": 200,
            "statusText": "",
            "httpVersion": "h2",
            "headers": [
                {"name": "content-type", "value": "application/json"},
                {"name": "set-cookie", "value": "sid=def"},
            ],
            "cookies": [],
            "content": {
                "size": len(body),
                "mimeType": "application/json",
                "text": base64.b64encode(body).decode(),
                "encoding": "base64",
            },
            "redirectURL": "",
            "headersSize": -1,
            "bodySize": -1,
            "_transferSize": 400,
        },
        "cache": {},
        "timings": {
            "blocked": 1.2,
            "dns": -1,
            "ssl": 20,
            "connect": 50,
            "send": 0.5,
            "wait": 240,
            "receive": 10,
            "_blocked_queueing": 0.8,
        },
        "serverIPAddress": "[2001:db8::1]",
        "_initiator": {"type": "script"},
        "connection": "8021",
    }
    path = tmp_path / "browser.har"
    path.write_text(
        json.dumps(
            {
                "log": {
                    "version": "1.2",
                    "creator": {"name": "WebInspector", "version": "537.36"},
                    "pages": [],
                    "entries": [entry],
                }
            }
        )
    )
    spans, wire = replayed(tmp_path, path)
    (span,) = spans
    values = attributes(span)
    assert span.start_time_unix_nano == unix_ns("2026-12-13T10:00:00.250Z")
    assert span.end_time_unix_nano - span.start_time_unix_nano == 321_500_000
    assert values["url.full"].string_value == "https://gateway.example.com:8443/v1/messages"
    assert values["server.port"].int_value == 8443
    assert values["gen_ai.usage.output_tokens"].int_value == 2
    assert values["http.request.header.anthropic-version"].string_value == "2023-06-01"
    assert not any(k.startswith("http.request.header.:") for k in values)
    for secret in (b"sk-ant-browser-key", b"sid=abc", b"sid=def"):
        assert secret not in wire


@pytest.mark.parametrize(
    "har",
    [
        {"log": {"entries": [{"request": "not an object"}, 7, {"startedDateTime": "yesterday", "time": "slow"}]}},
        {"log": []},
        [],
    ],
)
def test_odd_har_content_is_skipped_without_a_crash(tmp_path, har, capsys):
    path = tmp_path / "odd.har"
    path.write_text(json.dumps(har))
    assert main(["replay", str(path)]) == 0
    assert "0 LLM exchanges" in capsys.readouterr().out
