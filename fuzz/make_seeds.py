"""Writes the seed corpora under fuzz/seeds/<harness>/ from the test data.

Seeds are small inputs in each harness's own input layout, built only from
what the test suite produces (the envelope graphs of tests/envelope_graph.py,
the LLM fixtures, the redaction cases). Run against a built module:

    PYTHONPATH=build/<dir>/python python fuzz/make_seeds.py
"""

from __future__ import annotations

import pathlib
import sys
import zlib

import zstandard

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from envelope_graph import Envelope, Id, SpanContext, make_envelope, make_span, sample_envelope  # noqa: E402
from velmor_sdk._velmor_native import Limits, codec  # noqa: E402

SEEDS = ROOT / "fuzz" / "seeds"
LLM = ROOT / "tests" / "fixtures" / "llm"

PII_TEXTS = [
    "write to john.doe+tag@mail.example.co.uk today",
    "call (555) 123-4567 now, or +1 555.123.4567",
    "card 4111 1111 1111 1111. and 4111-1111-1111-1111 22",
    "ssn 123-45-6789 but not 000-12-3456",
    "host 10.0.0.1:80, v6 2001:db8::1 and fe80::1ff:fe23:4567:890a.",
    "full 2001:0db8:85a3:0000:0000:8a2e:0370:7334 ::ffff:10.0.0.1",
    "aba 021000021 vs 000000000",
    "iban GB82WEST12345698765432 ok, DE89370400440532013000",
    "key sk-proj_AbCdEfGhIjKlMnOpQrSt aws AKIAIOSFODNN7EXAMPLE",
    "gh ghp_0123456789abcdefghijABCDEFGHIJ012345 slack xoxb-1234567890-abcdef",
    "google AIzaSyA-1234567890abcdefghijklmnopqrstu",
    "Authorization: Bearer abcdefghijklmnop1234==",
    "-----BEGIN RSA PRIVATE KEY-----\nMIIE\nabc\n-----END RSA PRIVATE KEY-----\nafter",
    "caf\u00e9 \u00fcber jane@example.com \u2014 \u0661\u0662\u0663-\u0664\u0665-\u0666\u0667\u0668\u0669",
    "nothing to see here",
]

BEDROCK_STREAMS = ["bedrock_converse_stream_response.bin", "bedrock_invoke_stream_response.bin"]
BEDROCK_PATH = "/model/anthropic.claude-3-5-sonnet-20240620-v1%3A0/"
BEDROCK_EXCHANGES = [
    ("converse", "bedrock_converse_request.json", "bedrock_converse_response.json"),
    ("converse-stream", "bedrock_converse_stream_request.json", "bedrock_converse_stream_response.bin"),
    ("invoke-with-response-stream", "bedrock_invoke_stream_request.json", "bedrock_invoke_stream_response.bin"),
]

LLM_EXCHANGES = [
    ("api.openai.com", "/v1/chat/completions", "openai_chat_request.json", "openai_chat_response.json"),
    ("api.openai.com", "/v1/embeddings", "openai_embeddings_request.json", "openai_embeddings_response.json"),
    ("api.openai.com", "/v1/chat/completions", "openai_stream_request.json", "openai_stream_response.sse"),
    ("api.anthropic.com", "/v1/messages", "anthropic_request.json", "anthropic_response.json"),
    ("api.anthropic.com", "/v1/messages", "anthropic_stream_request.json", "anthropic_stream_response.sse"),
    ("api.openai.com", "/v1/chat/completions", "openai_stream_n2_request.json", "openai_stream_n2_response.sse"),
    (
        "api.anthropic.com",
        "/v1/messages",
        "anthropic_stream_search_request.json",
        "anthropic_stream_search_response.sse",
    ),
    ("llm.local", "/v1/responses", "responses_request.json", "responses_response.json"),
    ("api.openai.com", "/v1/responses", "responses_stream_call_request.json", "responses_stream_call_response.sse"),
]

GOOGLE_STREAM = "/v1beta/models/gemini-2.5-flash:streamGenerateContent"
GOOGLE_EXCHANGES = [
    ("generativelanguage.googleapis.com", "/v1beta/models/gemini-2.5-flash:generateContent", "gemini_request.json",
     "gemini_response.json"),
    ("generativelanguage.googleapis.com", GOOGLE_STREAM + "?alt=sse", "gemini_stream_request.json",
     "gemini_stream_response.sse"),
    ("generativelanguage.googleapis.com", GOOGLE_STREAM, "gemini_stream_request.json", "gemini_stream_response.json"),
    ("us-central1-aiplatform.googleapis.com",
     "/v1beta1/projects/proj/locations/us-central1/publishers/google/models/gemini-2.5-flash:generateContent",
     "vertex_request.json", "gemini_response.json"),
]  # fmt: skip


def write(harness: str, name: str, data: bytes) -> None:
    folder = SEEDS / harness
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


def small_envelopes() -> list[Envelope]:
    bare = make_envelope(spans=[make_span(SpanContext(Id(b"\x01" * 16), Id(b"\x02" * 8)), name="bare")])
    return [make_envelope(), bare, sample_envelope(spans=1, snapshots=1), sample_envelope(spans=3, snapshots=0, seed=3)]


def main() -> None:
    for i, env in enumerate(small_envelopes()):
        packed = codec.encode_envelope_py(env, limits=Limits(zstd_level=1))
        write("fuzz_envelope", f"zstd_{i}", b"\x01" + packed)
        raw = zstandard.ZstdDecompressor().decompress(packed)
        write("fuzz_envelope", f"proto_{i}", b"\x00" + raw)
        write("fuzz_envelope", f"budget_{i}", b"\x32" + raw)  # a 2 KiB decoded-size budget
        write("fuzz_otlp_direct", f"uncapped_{i}", b"\xff\xff\x00" + raw)
        write("fuzz_otlp_direct", f"capped_{i}", b"\x10\x20\x01" + raw)  # 16-byte values, 768-byte gzip bodies
        if env.spans:
            traces = codec.encode_otlp_traces(env)
            write("fuzz_otlp", f"plain_{i}", bytes([64, 8]) + traces)
            write("fuzz_otlp", f"gzip_{i}", bytes([16, 0x80 | 2]) + traces)

    for i, text in enumerate(PII_TEXTS):
        write("fuzz_pii", f"text_{i}", b"\x00" + text.encode())
    write("fuzz_pii", "no_email", b"\x80" + PII_TEXTS[0].encode())

    for i, (host, path, req, resp) in enumerate(LLM_EXCHANGES):
        exchange = b"\0".join([host.encode(), path.encode(), (LLM / req).read_bytes(), (LLM / resp).read_bytes()])
        write("fuzz_llm_exchange", f"exchange_{i}", b"\x00" + exchange)
    for i, (host, path, req, resp) in enumerate(GOOGLE_EXCHANGES):
        exchange = b"\0".join([host.encode(), path.encode(), (LLM / req).read_bytes(), (LLM / resp).read_bytes()])
        write("fuzz_llm_exchange", f"google_{i}", b"\x00" + exchange)
    gz = b"\0".join(
        [b"api.openai.com", b"/v1/chat/completions", b"{}", (LLM / "openai_chat_response.json").read_bytes()]
    )
    write("fuzz_llm_exchange", "gzipped", b"\x01" + gz)

    for name, data in websocket_seeds():
        write("fuzz_websocket", name, data)

    for i, (operation, req, resp) in enumerate(BEDROCK_EXCHANGES):
        fields = [
            b"bedrock-runtime.us-east-1.amazonaws.com",
            (BEDROCK_PATH + operation).encode(),
            (LLM / req).read_bytes(),
        ]
        write("fuzz_llm_exchange", f"bedrock_{i}", b"\x00" + b"\0".join([*fields, (LLM / resp).read_bytes()]))
    for name in BEDROCK_STREAMS:
        stream = (LLM / name).read_bytes()
        for piece in (0, 6, 255):
            write("fuzz_aws_event_stream", f"{name}_{piece}", bytes([piece]) + stream[:4096])


def websocket_seeds() -> list[tuple[str, bytes]]:
    """permessage-deflate streams as a server writes them, read with context
    takeover and 15 window bits; and messages for the round-trip mode."""
    compressor = zlib.compressobj(wbits=-15)
    stream = b""
    for message in (b"hello " * 20, b"hello world", bytes(range(100))):
        data = (compressor.compress(message) + compressor.flush(zlib.Z_SYNC_FLUSH))[:-4]
        stream += bytes([0xC2, len(data)]) + data
    # sample 4096 bytes, frames up to 2041 bytes, 8-byte pieces; then the mode byte
    limits = bytes([31, 255, 7])
    messages = b"".join(bytes([len(m) // 4, 2]) + m for m in (b"abcd" * 30, b"abcd" * 30, b"", b"xyz!" * 3))
    return [
        ("deflate_takeover", limits + b"\x1f" + stream),
        ("deflate_no_takeover", limits + b"\x1d" + stream),
        ("round_trip_client", limits + b"\x7f" + messages),
        ("round_trip_8_bits", limits + b"\x43" + messages),
    ]


if __name__ == "__main__":
    main()
