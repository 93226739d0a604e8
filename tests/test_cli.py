"""The command line: demo (with a real OTLP/HTTP receiver), inspect and replay."""

from __future__ import annotations

import gzip
import json
import subprocess
import sys
import threading

import pytest
from opentelemetry.proto.collector.trace.v1.trace_service_pb2 import ExportTraceServiceRequest

from llm_exchanges import ANTHROPIC_REPLY
from otlp_receiver import Receiver, attributes, spans_of
from velmor_sdk.__main__ import main
from velmor_sdk._cli.captures import parse_capture
from velmor_sdk._velmor_native import codec


def test_info_is_the_default_command(capsys):
    assert main([]) == 0
    out = capsys.readouterr().out
    assert "velmor_sdk._velmor_native 0.1.0" in out and "max_headers" in out and "truncated=False" in out


def test_demo_posts_every_span_masked(receiver, capsys):
    assert main(["demo", "--endpoint", receiver.url]) == 0
    out = capsys.readouterr().out
    assert "[EMAIL]" in out and "jane.doe@example.com" not in out
    spans = spans_of(receiver.requests)
    assert len(spans) == 6
    names = {s.name for s in spans}
    assert {"chat gpt-4o-mini", "chat claude-sonnet-4-5", "travel.v1.Booking/Confirm"} <= names
    chat = next(s for s in spans if s.name == "chat gpt-4o-mini")
    values = attributes(chat)
    assert values["gen_ai.usage.input_tokens"].int_value == 41
    assert "jane.doe@example.com" not in chat.SerializeToString().decode("utf-8", "replace")
    assert "spans dropped before sending: 0" in out


def test_demo_reports_a_refusing_endpoint(capsys):
    server = Receiver(max_bytes=10)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        assert main(["demo", "--endpoint", server.url]) == 1
    finally:
        server.shutdown()
        server.server_close()
    assert "413" in capsys.readouterr().out


def test_demo_runs_as_a_module_without_a_terminal():
    result = subprocess.run([sys.executable, "-m", "velmor_sdk", "demo"], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "\t" in result.stdout and "\033[" not in result.stdout


@pytest.fixture
def envelope_and_otlp(tmp_path):
    from velmor_sdk import model
    from velmor_sdk._cli import spans

    span = model.Span(
        context=model.SpanContext(model.Id(b"\x01" * 16), model.Id(b"\x02" * 8)),
        name="chat gpt-4o",
        start_time_ns=1,
        end_time_ns=2,
        input_data=b'{"q":"hi"}',
    )
    envelope = spans.envelope([span], "svc")
    paths = {}
    paths["envelope"] = tmp_path / "capture.velmor"
    paths["envelope"].write_bytes(codec.encode_envelope_py(envelope))
    paths["gzip"] = tmp_path / "body.pb.gz"
    paths["gzip"].write_bytes(codec.encode_otlp_requests(envelope, compress=True)[0][0])
    paths["raw"] = tmp_path / "body.pb"
    paths["raw"].write_bytes(codec.encode_otlp_traces(envelope))
    return paths


@pytest.mark.parametrize("kind", ["envelope", "gzip", "raw"])
def test_inspect_prints_json(envelope_and_otlp, kind, capsys):
    assert main(["inspect", str(envelope_and_otlp[kind])]) == 0
    decoded = json.loads(capsys.readouterr().out)
    if kind == "envelope":
        span = decoded["items"][0]["span"]
        assert span["trace_id"] == "01" * 16 and span["input_data"] == '{"q":"hi"}'
    else:
        span = decoded["resource_spans"][0]["scope_spans"][0]["spans"][0]
        assert span["name"] == "chat gpt-4o"


def test_inspect_refuses_other_files(tmp_path, capsys):
    path = tmp_path / "junk"
    path.write_bytes(b"\x1f\x8bnot gzip at all")
    assert main(["inspect", str(path)]) == 1
    assert "not an envelope or an OTLP traces body" in capsys.readouterr().err


def har(entries):
    return {"log": {"version": "1.2", "creator": {"name": "test", "version": "1"}, "entries": entries}}


def har_entry(url, request, status, response, mime="application/json", base64_body=False):
    import base64

    content = {"size": len(response), "mimeType": mime}
    if base64_body:
        content.update(text=base64.b64encode(response).decode(), encoding="base64")
    else:
        content["text"] = response.decode()
    return {
        "startedDateTime": "2026-12-13T10:00:00.000Z",
        "time": 120,
        "request": {
            "method": "POST",
            "url": url,
            "httpVersion": "HTTP/1.1",
            "headers": [],
            "queryString": [],
            "cookies": [],
            "headersSize": -1,
            "bodySize": len(request),
            "postData": {"mimeType": "application/json", "text": request.decode()},
        },
        "response": {
            "status": status,
            "statusText": "OK",
            "httpVersion": "HTTP/1.1",
            "headers": [],
            "cookies": [],
            "content": content,
            "redirectURL": "",
            "headersSize": -1,
            "bodySize": len(response),
        },
        "cache": {},
        "timings": {"send": 1, "wait": 100, "receive": 19},
    }


def test_replay_exports_each_llm_exchange(tmp_path, receiver, capsys):
    openai_request = json.dumps(
        {"model": "gpt-4o-mini", "messages": [{"role": "user", "content": "mail me at jane.doe@example.com"}]}
    ).encode()
    openai_response = json.dumps(
        {
            "id": "chatcmpl-1",
            "object": "chat.completion",
            "created": 1,
            "model": "gpt-4o-mini-2024-07-18",
            "choices": [{"index": 0, "message": {"role": "assistant", "content": "ok"}, "finish_reason": "stop"}],
            "usage": {"prompt_tokens": 9, "completion_tokens": 1, "total_tokens": 10},
        }
    ).encode()
    anthropic_request = json.dumps(
        {"model": "claude-sonnet-4-5", "max_tokens": 64, "messages": [{"role": "user", "content": "hi"}]}
    ).encode()
    anthropic_response = ANTHROPIC_REPLY
    path = tmp_path / "session.har"
    path.write_text(
        json.dumps(
            har(
                [
                    har_entry("https://api.openai.com/v1/chat/completions", openai_request, 200, openai_response),
                    har_entry("https://example.com/login", b"{}", 200, b"<html></html>", mime="text/html"),
                    har_entry(
                        "https://api.anthropic.com/v1/messages",
                        anthropic_request,
                        200,
                        anthropic_response,
                        base64_body=True,
                    ),
                ]
            )
        )
    )
    out = tmp_path / "out"
    assert main(["replay", str(path), "--out", str(out), "--endpoint", receiver.url]) == 0
    assert "2 LLM exchanges" in capsys.readouterr().out
    spans = spans_of(receiver.requests)
    assert sorted(s.name for s in spans) == ["chat claude-sonnet-4-5", "chat gpt-4o-mini"]
    assert all(b"jane.doe@example.com" not in s.SerializeToString() for s in spans)
    written = sorted(out.iterdir())
    assert written and all(p.name.endswith(".pb.gz") for p in written)
    request = ExportTraceServiceRequest()
    request.ParseFromString(gzip.decompress(written[0].read_bytes()))
    assert len(spans_of([request])) == 2


def test_replay_rejects_a_broken_har(tmp_path, capsys):
    path = tmp_path / "broken.har"
    path.write_text("{not json")
    assert main(["replay", str(path)]) == 1
    assert "cannot read the HAR file" in capsys.readouterr().err


def test_sample_captures_parse():
    from velmor_sdk._cli.captures import sample

    for name in (
        "openai_chat_stream.cap",
        "anthropic_stream.cap",
        "mcp_session.cap",
        "grpc_http2.cap",
        "websocket_session.cap",
    ):
        records = sample(name)
        assert records and any(c for c, _ in records) and any(not c for c, _ in records)
    with pytest.raises(ValueError):
        parse_capture(b"\x01\x00\x00\x00\x09abc")
