"""The proxy between the official openai and anthropic SDKs and a local fake upstream.

The fake upstream is a plain ASGI app served by uvicorn (h11); a local OTLP/HTTP
receiver collects the spans. The SDKs' own results and stream accumulation
are the oracle for what the spans must say.
"""

from __future__ import annotations

import asyncio
import contextlib
import gzip
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import httpx
import pytest

from asgi_body import read_body
from canned_endpoint import CannedEndpoint, serving
from llm_exchanges import fixture
from otlp_receiver import attributes, spans_of
from socket_upstream import SocketUpstream

uvicorn = pytest.importorskip("uvicorn")
openai = pytest.importorskip("openai")
anthropic = pytest.importorskip("anthropic")

API_KEY = "sk-test-0123456789abcdef-secret"
EMAIL = "jane.doe@example.com"


def sse(events):
    return [f"data: {json.dumps(e)}\n\n".encode() for e in events] + [b"data: [DONE]\n\n"]


def openai_chunks(model, text, usage=True, tool=None):
    base = {"id": "chatcmpl-9", "object": "chat.completion.chunk", "created": 1, "model": model}
    chunks = [{**base, "choices": [{"index": 0, "delta": {"role": "assistant", "content": ""}, "finish_reason": None}]}]
    for word in text.split(" "):
        chunks.append({**base, "choices": [{"index": 0, "delta": {"content": word + " "}, "finish_reason": None}]})
    chunks.append({**base, "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]})
    if usage:
        chunks.append(
            {**base, "choices": [], "usage": {"prompt_tokens": 12, "completion_tokens": 7, "total_tokens": 19}}
        )
    return chunks


def openai_completion(model, request):
    message = {"role": "assistant", "content": "Lisbon is sunny."}
    finish = "stop"
    if request.get("tools"):
        message = {
            "role": "assistant",
            "content": None,
            "tool_calls": [
                {
                    "id": "call_1",
                    "type": "function",
                    "function": {"name": "get_weather", "arguments": json.dumps({"city": "Lisbon"})},
                }
            ],
        }
        finish = "tool_calls"
    return {
        "id": "chatcmpl-1",
        "object": "chat.completion",
        "created": 1,
        "model": model,
        "choices": [{"index": 0, "message": message, "finish_reason": finish}],
        "usage": {"prompt_tokens": 21, "completion_tokens": 5, "total_tokens": 26},
    }


def anthropic_events(model):
    return [
        (
            "message_start",
            {
                "type": "message_start",
                "message": {
                    "id": "msg_1",
                    "type": "message",
                    "role": "assistant",
                    "model": model,
                    "content": [],
                    "stop_reason": None,
                    "stop_sequence": None,
                    "usage": {"input_tokens": 14, "output_tokens": 1},
                },
            },
        ),
        (
            "content_block_start",
            {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}},
        ),
        (
            "content_block_delta",
            {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "Hello "}},
        ),
        (
            "content_block_delta",
            {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "there"}},
        ),
        ("content_block_stop", {"type": "content_block_stop", "index": 0}),
        (
            "message_delta",
            {
                "type": "message_delta",
                "delta": {"stop_reason": "end_turn", "stop_sequence": None},
                "usage": {"output_tokens": 9},
            },
        ),
        ("message_stop", {"type": "message_stop"}),
    ]


class Upstream:
    """An ASGI fake of the two APIs, plus HEAD, a WebSocket echo and a stream that breaks off."""

    def __init__(self, chunk_delay=0.0):
        self.chunk_delay = chunk_delay
        self.hosts = []

    async def __call__(self, scope, receive, send):
        if scope["type"] == "lifespan":
            while True:
                message = await receive()
                if message["type"] == "lifespan.startup":
                    await send({"type": "lifespan.startup.complete"})
                else:
                    await send({"type": "lifespan.shutdown.complete"})
                    return
        if scope["type"] == "websocket":
            await receive()
            await send({"type": "websocket.accept"})
            while True:
                message = await receive()
                if message["type"] == "websocket.disconnect":
                    return
                await send({"type": "websocket.send", "text": "echo " + (message.get("text") or "")})
        headers = dict(scope["headers"])
        self.hosts.append(headers.get(b"host"))
        body = await read_body(receive)
        path, method = scope["path"], scope["method"]
        if method == "HEAD" or path == "/health":
            await self.respond(send, 200, b"alive", "text/plain")
            return
        if path == "/big":
            await self.respond(send, 200, body, "application/octet-stream")
            return
        request = json.loads(body or b"{}")
        if path == "/v1/chat/completions":
            if request.get("stream"):
                chunks = sse(
                    openai_chunks(
                        request["model"], "Lisbon is sunny in December", usage=bool(request.get("stream_options"))
                    )
                )
                await self.stream(send, chunks, abort_after=2 if request["model"] == "abort-me" else None)
            else:
                await self.respond(send, 200, json.dumps(openai_completion(request["model"], request)).encode())
        elif path == "/v1/messages":
            if request.get("stream"):
                events = [
                    f"event: {n}\ndata: {json.dumps(d)}\n\n".encode() for n, d in anthropic_events(request["model"])
                ]
                await self.stream(send, events)
            else:
                await self.respond(
                    send,
                    200,
                    json.dumps(
                        {
                            "id": "msg_2",
                            "type": "message",
                            "role": "assistant",
                            "model": request["model"],
                            "content": [{"type": "text", "text": "Hi"}],
                            "stop_reason": "end_turn",
                            "stop_sequence": None,
                            "usage": {"input_tokens": 8, "output_tokens": 2},
                        }
                    ).encode(),
                )
        else:
            await self.respond(send, 404, b'{"error":"not found"}')

    async def respond(self, send, status, body, content_type="application/json"):
        await send(
            {
                "type": "http.response.start",
                "status": status,
                "headers": [
                    (b"content-type", content_type.encode()),
                    (b"content-length", str(len(body)).encode()),
                    (b"set-cookie", b"session=upstream-cookie-value"),
                ],
            }
        )
        await send({"type": "http.response.body", "body": body})

    async def stream(self, send, chunks, abort_after=None):
        await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/event-stream")]})
        for index, chunk in enumerate(chunks):
            if abort_after is not None and index == abort_after:
                raise RuntimeError("upstream breaks the stream off")
            await send({"type": "http.response.body", "body": chunk, "more_body": True})
            if self.chunk_delay:  # also before the end: the SDK hangs up after the last event, first
                await asyncio.sleep(self.chunk_delay)
        await send({"type": "http.response.body", "body": b""})


class ServerThread:
    def __init__(self, app):
        config = uvicorn.Config(
            app, host="127.0.0.1", port=0, log_level="critical", http="h11", ws="websockets-sansio", lifespan="on"
        )
        self.server = uvicorn.Server(config)
        self.thread = threading.Thread(target=self.server.run, daemon=True)

    def __enter__(self):
        self.thread.start()
        deadline = time.monotonic() + 20
        while not self.server.started:
            assert time.monotonic() < deadline, "upstream did not start"
            time.sleep(0.02)
        self.port = self.server.servers[0].sockets[0].getsockname()[1]
        return self

    def __exit__(self, *exc):
        self.server.should_exit = True
        self.thread.join(10)


class ProxyProcess:
    def __init__(self, upstream_url, *extra, env=None):
        self.process = subprocess.Popen(
            [
                sys.executable,
                "-m",
                "velmor_sdk",
                "proxy",
                "--upstream",
                upstream_url,
                "--listen",
                "127.0.0.1:0",
                "--grace",
                "2",
                *extra,
            ],
            stderr=subprocess.PIPE,
            text=True,
            env=env,
        )
        line = self.process.stderr.readline()
        assert "listening on http://127.0.0.1:" in line, line
        self.port = int(line.split("listening on http://127.0.0.1:")[1].split()[0])
        self.url = f"http://127.0.0.1:{self.port}"
        self.lines = []
        self.reader = threading.Thread(target=lambda: self.lines.extend(self.process.stderr), daemon=True)
        self.reader.start()

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        assert self.process.wait(timeout=30) == 0
        self.reader.join(5)
        return "".join(self.lines)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


@pytest.fixture
def upstream():
    app = Upstream()
    with ServerThread(app) as server:
        server.app = app
        yield server


@pytest.fixture
def proxy_to(receiver):
    started = []

    def start(upstream_url, *extra, env=None):
        proxy = ProxyProcess(upstream_url, *(extra or ("--endpoint", receiver.url)), env=env)
        started.append(proxy)
        return proxy

    yield start
    for proxy in started:
        proxy.kill()


def by_name(spans):
    out = {}
    for span in spans:
        out.setdefault(span.name, []).append(span)
    return out


def test_sdks_through_the_proxy_become_masked_spans(upstream, proxy_to, receiver):
    proxy = proxy_to(f"http://127.0.0.1:{upstream.port}")
    client = openai.OpenAI(base_url=f"{proxy.url}/v1", api_key=API_KEY, max_retries=0)
    messages = [{"role": "user", "content": f"Weather in Lisbon? Reply to {EMAIL}"}]
    plain = client.chat.completions.create(model="gpt-4o-mini", messages=messages)
    assert plain.choices[0].message.content == "Lisbon is sunny."
    streamed = list(
        client.chat.completions.create(
            model="gpt-4o-mini", messages=messages, stream=True, stream_options={"include_usage": True}
        )
    )
    text = "".join(c.choices[0].delta.content or "" for c in streamed if c.choices)
    assert text.strip() == "Lisbon is sunny in December"
    tools = [
        {
            "type": "function",
            "function": {
                "name": "get_weather",
                "parameters": {"type": "object", "properties": {"city": {"type": "string"}}},
            },
        }
    ]
    called = client.chat.completions.create(model="gpt-4o", messages=messages, tools=tools)
    assert called.choices[0].message.tool_calls[0].function.name == "get_weather"
    with pytest.raises((openai.APIError, httpx.HTTPError)):
        list(client.chat.completions.create(model="abort-me", messages=messages, stream=True))

    claude = anthropic.Anthropic(base_url=proxy.url, api_key=API_KEY, max_retries=0)
    with claude.messages.stream(model="claude-sonnet-4-5", max_tokens=64, messages=messages) as stream:
        final = stream.get_final_message()
    assert final.content[0].text == "Hello there" and final.usage.output_tokens == 9

    head = httpx.head(f"{proxy.url}/health", headers={"Cookie": "id=browser-cookie-value"})
    assert head.status_code == 200 and head.headers["content-length"] == "5" and head.content == b""
    from websockets.sync.client import connect

    with connect(f"ws://127.0.0.1:{proxy.port}/v1/realtime") as ws:
        ws.send("ping")
        assert ws.recv() == "echo ping"
    assert set(upstream.app.hosts) == {f"127.0.0.1:{upstream.port}".encode()}

    summary = proxy.stop()
    assert "7 exchanges (5 LLM, 1 aborted" in summary and "spans 7 exported, 0 dropped, 0 failed" in summary, summary
    spans = by_name(spans_of(receiver.requests))
    chats = spans["chat gpt-4o-mini"]
    assert len(chats) == 2
    plain_span = next(s for s in chats if attributes(s)["gen_ai.usage.input_tokens"].int_value == 21)
    streamed_span = [s for s in chats if attributes(s)["gen_ai.usage.input_tokens"].int_value == 12]
    assert streamed_span, "the streamed exchange carries the usage of its last event"
    assert attributes(plain_span)["gen_ai.response.finish_reasons"]
    streamed_values = attributes(streamed_span[0])
    assert streamed_values["gen_ai.usage.output_tokens"].int_value == 7
    assert streamed_values["http.request.header.content-type"].string_value == "application/json"
    tool_span = attributes(spans["chat gpt-4o"][0])
    assert "tool_calls" in json.dumps([v.string_value for v in tool_span.values()])
    aborted = spans["chat abort-me"][0]
    assert aborted.status.code == 2
    claude_span = attributes(spans["chat claude-sonnet-4-5"][0])
    assert claude_span["gen_ai.usage.output_tokens"].int_value == final.usage.output_tokens
    assert claude_span["gen_ai.usage.input_tokens"].int_value == final.usage.input_tokens
    assert "HEAD /health" in spans and "GET /v1/realtime" in spans
    for span in spans_of(receiver.requests):
        assert span.end_time_unix_nano >= span.start_time_unix_nano > 0
    url = attributes(spans["HEAD /health"][0])["url.full"].string_value
    assert url.startswith("http://") and url.endswith(f":{upstream.port}/health")  # the address itself is masked
    wire = b"".join(r.SerializeToString() for r in receiver.requests)
    for secret in (API_KEY.encode(), b"browser-cookie-value", b"upstream-cookie-value", EMAIL.encode()):
        assert secret not in wire
    keys = {a.key for s in spans_of(receiver.requests) for a in s.attributes}
    assert not {k for k in keys if "authorization" in k or "cookie" in k or "api-key" in k}


class ProviderUpstream(CannedEndpoint):
    """Answers each platform's path with a body its client accepts."""

    def answer(self, path: str) -> tuple[str, bytes]:
        if ":generateContent" in path:
            return "application/json", fixture("gemini_response.json")
        if path.endswith("/converse"):
            return "application/json", fixture("bedrock_converse_response.json")
        return "application/x-ndjson", fixture("ollama_chat_stream_response.jsonl")


def test_gemini_bedrock_and_ollama_clients_through_the_proxy_become_spans(proxy_to, receiver):
    genai = pytest.importorskip("google.genai")
    boto3 = pytest.importorskip("boto3")
    ollama = pytest.importorskip("ollama")
    from botocore.config import Config

    google_key, aws_key_id = "AIzaSy-test-google-key-0123", "AKIDTESTPROXY0123"
    question = f"Weather in Lisbon? Reply to {EMAIL}"
    with serving(ProviderUpstream()) as upstream:
        proxy = proxy_to(upstream.url)
        gemini = genai.Client(api_key=google_key, http_options=genai.types.HttpOptions(base_url=proxy.url))
        answer = gemini.models.generate_content(model="gemini-2.5-flash", contents=question)
        bedrock = boto3.client(
            "bedrock-runtime",
            region_name="us-east-1",
            endpoint_url=proxy.url,
            aws_access_key_id=aws_key_id,
            aws_secret_access_key="aws-test-secret",
            config=Config(retries={"max_attempts": 0}),
        )
        model_id = "anthropic.claude-3-5-haiku-20241022-v1:0"
        converse = bedrock.converse(modelId=model_id, messages=[{"role": "user", "content": [{"text": question}]}])
        chunks = list(
            ollama.Client(host=proxy.url).chat(
                model="qwen3:8b", messages=[{"role": "user", "content": question}], stream=True
            )
        )
        summary = proxy.stop()
    assert "3 exchanges (3 LLM, 0 aborted" in summary, summary
    spans = {attributes(s)["gen_ai.provider.name"].string_value: attributes(s) for s in spans_of(receiver.requests)}
    assert set(spans) == {"gcp.gemini", "aws.bedrock", "ollama"}
    usage = answer.usage_metadata
    assert usage is not None
    assert spans["gcp.gemini"]["gen_ai.usage.input_tokens"].int_value == usage.prompt_token_count
    assert spans["gcp.gemini"]["gen_ai.operation.name"].string_value == "generate_content"
    assert spans["aws.bedrock"]["gen_ai.request.model"].string_value == model_id
    assert spans["aws.bedrock"]["gen_ai.usage.output_tokens"].int_value == converse["usage"]["outputTokens"]
    assert spans["ollama"]["gen_ai.usage.input_tokens"].int_value == chunks[-1].prompt_eval_count
    wire = b"".join(r.SerializeToString() for r in receiver.requests)
    for secret in (google_key.encode(), aws_key_id.encode(), b"Signature=", EMAIL.encode()):
        assert secret not in wire


def test_unreachable_upstream_answers_502_and_carries_on(proxy_to, receiver):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        dead_port = probe.getsockname()[1]
    proxy = proxy_to(f"http://127.0.0.1:{dead_port}")
    for _ in range(2):
        answer = httpx.post(
            f"{proxy.url}/v1/chat/completions", json={"model": "gpt-4o"}, headers={"Authorization": f"Bearer {API_KEY}"}
        )
        assert answer.status_code == 502 and b"unreachable" in answer.content
    summary = proxy.stop()
    assert "2 upstream failures" in summary
    spans = spans_of(receiver.requests)
    assert len(spans) == 2 and all(s.status.code == 2 for s in spans)
    assert API_KEY.encode() not in b"".join(r.SerializeToString() for r in receiver.requests)


def test_a_hundred_concurrent_streams(proxy_to, receiver):
    app = Upstream(chunk_delay=0.01)
    with ServerThread(app) as server:
        proxy = proxy_to(f"http://127.0.0.1:{server.port}")

        async def one(client, index):
            stream = await client.chat.completions.create(
                model="gpt-4o-mini", messages=[{"role": "user", "content": f"question {index}"}], stream=True
            )
            return "".join([c.choices[0].delta.content or "" async for c in stream if c.choices])

        async def all_of_them():
            client = openai.AsyncOpenAI(
                base_url=f"{proxy.url}/v1",
                api_key=API_KEY,
                max_retries=0,
                http_client=openai.DefaultAsyncHttpxClient(limits=httpx.Limits(max_connections=100)),
            )
            return await asyncio.gather(*(one(client, i) for i in range(100)))

        texts = asyncio.run(all_of_them())
        assert all(t.strip() == "Lisbon is sunny in December" for t in texts)
        summary = proxy.stop()
    assert "100 exchanges (100 LLM, 0 aborted" in summary, summary
    assert len(spans_of(receiver.requests)) == 100


def test_out_writes_bodies_for_inspect(upstream, proxy_to, tmp_path):
    proxy = proxy_to(f"http://127.0.0.1:{upstream.port}", "--out", str(tmp_path))
    client = openai.OpenAI(base_url=f"{proxy.url}/v1", api_key=API_KEY, max_retries=0)
    client.chat.completions.create(model="gpt-4o-mini", messages=[{"role": "user", "content": "hi"}])
    proxy.stop()
    bodies = sorted(tmp_path.iterdir())
    assert bodies
    result = subprocess.run(
        [sys.executable, "-m", "velmor_sdk", "inspect", str(bodies[0])], capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0 and "chat gpt-4o-mini" in result.stdout


def test_bad_arguments_are_refused(capsys):
    from velmor_sdk.__main__ import main

    assert main(["proxy", "--upstream", "ftp://example.com"]) == 2
    assert main(["proxy", "--upstream", "https://api.openai.com/v1"]) == 2
    assert "paths pass through unchanged" in capsys.readouterr().err


def test_events_reach_the_client_before_the_stream_ends(proxy_to):
    release = threading.Event()

    async def app(scope, receive, send):
        if scope["type"] != "http":
            return
        await receive()
        await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/event-stream")]})
        await send({"type": "http.response.body", "body": b"data: first\n\n", "more_body": True})
        # The rest only comes once the client has seen the first event through the proxy.
        released = await asyncio.get_running_loop().run_in_executor(None, release.wait, 20)
        await send({"type": "http.response.body", "body": b"data: second %s\n\n" % str(released).encode()})

    with ServerThread(app) as server:
        proxy = proxy_to(f"http://127.0.0.1:{server.port}")
        with httpx.stream("POST", f"{proxy.url}/v1/chat/completions", json={"stream": True}, timeout=30) as answer:
            chunks = answer.iter_raw()
            assert next(chunks) == b"data: first\n\n"
            release.set()
            assert b"".join(chunks) == b"data: second True\n\n"
        proxy.stop()


def test_https_upstream_certificate_is_verified(proxy_to, receiver, tmp_path):
    import http.server
    import shutil

    if shutil.which("openssl") is None:
        pytest.skip("needs the openssl command to make a self-signed certificate")
    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(
        [
            "openssl",
            "req",
            "-x509",
            "-newkey",
            "rsa:2048",
            "-nodes",
            "-keyout",
            str(key),
            "-out",
            str(cert),
            "-days",
            "1",
            "-subj",
            "/CN=127.0.0.1",
            "-addext",
            "subjectAltName=IP:127.0.0.1",
        ],
        check=True,
        capture_output=True,
    )
    with tls_server(http.server.BaseHTTPRequestHandler, cert, key) as port:
        assert_certificate_refused(proxy_to(f"https://127.0.0.1:{port}"))


@contextlib.contextmanager
def tls_server(handler, cert, key):
    import http.server
    import ssl

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        yield server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()


def assert_certificate_refused(proxy):
    answer = httpx.get(f"{proxy.url}/v1/models")
    assert answer.status_code == 502 and b"CERTIFICATE_VERIFY_FAILED" in answer.content
    proxy.stop()


def test_ctrl_c_lets_a_stream_in_flight_finish_and_a_dead_collector_costs_nothing(receiver):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        dead_collector = f"http://127.0.0.1:{probe.getsockname()[1]}/v1/traces"
    app = Upstream(chunk_delay=0.15)
    with ServerThread(app) as server:
        proxy = ProxyProcess(f"http://127.0.0.1:{server.port}", "--endpoint", dead_collector)
        try:
            client = openai.OpenAI(base_url=f"{proxy.url}/v1", api_key=API_KEY, max_retries=0)
            assert client.chat.completions.create(model="gpt-4o", messages=[]).choices[0].message.content
            stream = client.chat.completions.create(model="gpt-4o", messages=[], stream=True)
            first = next(iter(stream))
            proxy.process.send_signal(signal.SIGINT)  # stop while the stream is in flight
            rest = [c.choices[0].delta.content or "" for c in stream if c.choices]
            assert first and "".join(rest).strip() == "Lisbon is sunny in December"
            assert proxy.process.wait(timeout=30) == 0
        finally:
            proxy.kill()
        proxy.reader.join(5)
    summary = "".join(proxy.lines)
    assert "2 exchanges (2 LLM, 0 aborted" in summary and "spans 0 exported, 2 dropped" in summary, summary


def test_chunked_uploads_and_keep_alive_pass_unchanged(upstream, proxy_to, receiver):
    proxy = proxy_to(f"http://127.0.0.1:{upstream.port}")
    payload = os.urandom(300_000)

    def parts():
        for start in range(0, len(payload), 70_000):
            yield payload[start : start + 70_000]

    with httpx.Client(base_url=proxy.url) as client:  # one connection for all
        for _ in range(3):
            answer = client.post("/big", content=parts(), headers={"Content-Type": "application/octet-stream"})
            assert answer.status_code == 200 and answer.content == payload
    assert set(upstream.app.hosts) == {f"127.0.0.1:{upstream.port}".encode()}
    summary = proxy.stop()
    assert "3 exchanges (0 LLM, 0 aborted" in summary and "spans 3 exported" in summary, summary
    spans = spans_of(receiver.requests)
    assert [s.name for s in spans] == ["POST /big"] * 3
    assert all(attributes(s)["http.request.header.transfer-encoding"].string_value == "chunked" for s in spans)


def test_listening_beyond_loopback_is_said_out_loud():
    process = subprocess.Popen(
        [sys.executable, "-m", "velmor_sdk", "proxy", "--upstream", "http://127.0.0.1:9", "--listen", "0.0.0.0:0"],
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert "listening on http://0.0.0.0:" in process.stderr.readline()
        assert "WARNING: listening on 0.0.0.0, not loopback" in process.stderr.readline()
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=30) == 0
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


class RawUpstream(SocketUpstream):
    """Answers each request from a script keyed by path (raw bytes, interim responses included), recording
    the heads it got."""

    def __init__(self, answers):
        self.answers = answers
        self.heads = []
        super().__init__(self.answer)

    def answer(self, conn, head, body):
        self.heads.append(head)
        conn.sendall(self.answers[head.split(b" ")[1]])


def read_answer(conn, end):
    data = b""
    while not data.endswith(end):
        chunk = conn.recv(65536)
        assert chunk, data
        data += chunk
    return data


EARLY_HINTS = (
    b"HTTP/1.1 103 Early Hints\r\nLink: </app.css>; rel=preload\r\n\r\n"
    b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhints"
)
STORED = b"HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nstored"


def test_interim_responses_reach_the_client_and_the_exchange_is_reported_once(proxy_to, receiver):
    upstream = RawUpstream({b"/hints": EARLY_HINTS, b"/upload": STORED})
    try:
        proxy = proxy_to(f"http://127.0.0.1:{upstream.port}")
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as conn:
            conn.sendall(b"GET /hints HTTP/1.1\r\nHost: proxy\r\n\r\n")
            assert read_answer(conn, b"hints") == EARLY_HINTS  # the 103 passes unchanged, ahead of the 200
            # A client that waits for 100 Continue before it sends the body, as the header promises.
            conn.sendall(
                b"POST /upload HTTP/1.1\r\nHost: proxy\r\nExpect: 100-continue\r\n"
                b"Content-Type: text/plain\r\nContent-Length: 4\r\n\r\n"
            )
            assert read_answer(conn, b"\r\n\r\n") == b"HTTP/1.1 100 Continue\r\n\r\n"
            conn.sendall(b"data")
            assert read_answer(conn, b"stored") == STORED
        summary = proxy.stop()
    finally:
        upstream.close()
    assert "2 exchanges (0 LLM, 0 aborted" in summary, summary
    spans = spans_of(receiver.requests)
    assert sorted((s.name, attributes(s)["http.response.status_code"].int_value) for s in spans) == [
        ("GET /hints", 200),
        ("POST /upload", 201),
    ]


def test_later_requests_after_a_refused_upgrade_still_get_the_upstreams_host(proxy_to):
    refused = b"HTTP/1.1 426 Upgrade Required\r\nUpgrade: h2c\r\nContent-Length: 2\r\n\r\nno"
    plain = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
    upstream = RawUpstream({b"/ws": refused, b"/after": plain, b"/again": plain})
    try:
        proxy = proxy_to(f"http://127.0.0.1:{upstream.port}")
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as conn:
            conn.sendall(
                b"GET /ws HTTP/1.1\r\nHost: proxy\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
            )
            assert read_answer(conn, b"no") == refused
            for path in (b"/after", b"/again"):
                conn.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: proxy\r\n\r\n")
                assert read_answer(conn, b"ok") == plain
        proxy.stop()
    finally:
        upstream.close()
    hosts = [line for head in upstream.heads for line in head.split(b"\r\n") if line.lower().startswith(b"host:")]
    assert hosts == [f"Host: 127.0.0.1:{upstream.port}".encode()] * 3


def make_ca_and_server_certificate(directory):
    """A throwaway CA and a certificate it signs for 127.0.0.1, made with the openssl command."""

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=directory)

    openssl(
        "req",
        "-x509",
        "-newkey",
        "rsa:2048",
        "-nodes",
        "-keyout",
        "ca.key",
        "-out",
        "ca.pem",
        "-days",
        "1",
        "-subj",
        "/CN=velmor test CA",
        "-addext",
        "basicConstraints=critical,CA:TRUE",
        "-addext",
        "keyUsage=critical,keyCertSign",
    )
    openssl(
        "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"
    )
    (directory / "san.cnf").write_text("subjectAltName=IP:127.0.0.1\n")
    openssl(
        "x509",
        "-req",
        "-in",
        "server.csr",
        "-CA",
        "ca.pem",
        "-CAkey",
        "ca.key",
        "-CAcreateserial",
        "-out",
        "server.pem",
        "-days",
        "1",
        "-extfile",
        "san.cnf",
    )
    return directory / "ca.pem", directory / "server.pem", directory / "server.key"


def test_https_upstream_trusted_through_the_system_store(proxy_to, receiver, tmp_path):
    import http.server
    import shutil

    if shutil.which("openssl") is None:
        pytest.skip("needs the openssl command to make a certificate authority")
    ca, cert, key = make_ca_and_server_certificate(tmp_path)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):  # noqa: N802 (http.server's naming)
            body = json.dumps({"host": self.headers["Host"]}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    env = {**os.environ, "SSL_CERT_FILE": str(ca)}
    with tls_server(Handler, cert, key) as port:
        proxy = proxy_to(f"https://127.0.0.1:{port}", env=env)
        with httpx.Client(base_url=proxy.url) as client:  # keep-alive over one TLS connection
            for _ in range(2):
                answer = client.get("/v1/models")
                assert answer.status_code == 200 and answer.json() == {"host": f"127.0.0.1:{port}"}
        assert "2 exchanges (0 LLM, 0 aborted, 0 upstream failures)" in proxy.stop()
        spans = spans_of(receiver.requests)
        urls = [attributes(s)["url.full"].string_value for s in spans]  # the address itself is masked
        assert len(urls) == 2 and all(u.startswith("https://") and u.endswith(f":{port}/v1/models") for u in urls)
        # The same trust store, a name the certificate does not carry: verification is still on.
        assert_certificate_refused(proxy_to(f"https://localhost:{port}", env=env))


SECRETS = {
    "Authorization": "Bearer sk-secret-authorization-1",
    "Proxy-Authorization": "Basic c2VjcmV0LXByb3h5LTI=",
    "x-api-key": "secret-x-api-key-3",
    "api-key": "secret-api-key-4",
    "x-goog-api-key": "secret-goog-key-5",
    "Cookie": "session=secret-cookie-6",
    "X-Refresh-Token": "secret-token-7",
    "X-Client-Secret": "secret-client-8",
    "X-Signing-Key": "secret-signing-9",
}


@pytest.mark.parametrize("target", ["--out", "--endpoint"])
def test_no_credential_reaches_spans_files_or_logs_in_any_mode(proxy_to, receiver, tmp_path, target):
    answer = (
        b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nSet-Cookie: id=secret-set-cookie-10\r\n"
        b"X-Session-Token: secret-session-11\r\nContent-Length: 2\r\n\r\n{}"
    )
    upstream = RawUpstream({b"/v1/models": answer, b"/v1/models?key=secret-query-12": answer})
    out = tmp_path / "spans"
    try:
        proxy = proxy_to(
            f"http://127.0.0.1:{upstream.port}",
            "--no-mask",
            *(["--out", str(out)] if target == "--out" else ["--endpoint", receiver.url]),
        )
        with httpx.Client(base_url=proxy.url) as client:
            for path in ("/v1/models", "/v1/models?key=secret-query-12"):
                assert client.get(path, headers=SECRETS).status_code == 200
        summary = proxy.stop()
    finally:
        upstream.close()
    assert "spans 2 exported" in summary, summary
    if target == "--out":
        written = [gzip.decompress(path.read_bytes()) for path in sorted(out.iterdir())]
    else:
        written = [request.SerializeToString() for request in receiver.requests]
    assert written and b"/v1/models" in b"".join(written)
    for blob in [*written, summary.encode()]:
        for secret in [*SECRETS.values(), "secret-set-cookie-10", "secret-session-11", "secret-query-12"]:
            assert secret.encode() not in blob
