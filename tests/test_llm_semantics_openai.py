"""OpenAI chat and embeddings mapping, and OpenAI stream reassembly."""

from __future__ import annotations

import json
from typing import Any

import openai
import pytest

from canned_endpoint import CannedEndpoint, serving
from llm_exchanges import CHAT_PATH, OPENAI_HOST, decoded, messages, must, openai_sdk_final, parse, sse
from velmor_sdk._velmor_native.protocol import LlmSemantics


def chat(req: Any = b"", resp: Any = b"") -> LlmSemantics:
    return must(parse(OPENAI_HOST, CHAT_PATH, req, resp))


def response(*choices: dict[str, Any], **extra: Any) -> dict[str, Any]:
    return {"id": "chatcmpl-1", "model": "gpt-4o", "choices": list(choices), **extra}


def request_parts(*items: Any) -> list[dict[str, Any]]:
    record = chat({"messages": [{"role": "user", "content": list(items)}]})
    return messages(record.input_messages)[0]["parts"]


# --- response ----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("reason", "otel"),
    [("stop", "stop"), ("length", "length"), ("tool_calls", "tool_call"), ("function_call", "tool_call"),
     ("content_filter", "content_filter"), ("end_turn", None), ("eos", None), ("STOP", None)],
)  # fmt: skip
def test_finish_reasons(reason: str, otel: str | None) -> None:
    record = chat(resp=response({"finish_reason": reason, "message": {"content": "hi"}}))
    assert record.finish_reasons == [reason]
    out = messages(record.output_messages)[0]
    assert out.get("finish_reason") == otel
    assert ("finish_reason" in out) == (otel is not None)


def test_empty_content_needs_a_mapped_finish_reason() -> None:
    assert chat(resp=response({"finish_reason": "eos", "message": {"content": ""}})).output_messages is None
    record = chat(resp=response({"finish_reason": "stop", "message": {"content": ""}}))
    assert record.output_messages == '[{"finish_reason":"stop","parts":[],"role":"assistant"}]'


def test_choices_in_order_with_all_part_kinds() -> None:
    record = chat(
        resp=response(
            {
                "finish_reason": "tool_calls",
                "message": {
                    "content": "a",
                    "refusal": "no",
                    "tool_calls": [
                        {"id": "c1", "function": {"name": "f", "arguments": '{"b":1,"a":[1.5,2]}'}},
                        {"type": "function"},  # no "function": skipped
                        {"function": {"name": "g"}},  # no id, no arguments
                    ],
                    "audio": {"id": "audio_1", "data": "UklGRg=="},
                },
            },
            {"message": {"content": "second"}},
            {"finish_reason": "length"},
        )
    )
    assert record.finish_reasons == ["tool_calls", "length"]
    assert record.output_messages == (
        '[{"finish_reason":"tool_call","parts":['
        '{"content":"a","type":"text"},{"content":"no","type":"text"},'
        '{"arguments":{"a":[1.5,2],"b":1},"id":"c1","name":"f","type":"tool_call"},'
        '{"arguments":"","name":"g","type":"tool_call"},'
        '{"content":"UklGRg==","modality":"audio","type":"blob"}],"role":"assistant"},'
        '{"parts":[{"content":"second","type":"text"}],"role":"assistant"},'
        '{"finish_reason":"length","parts":[],"role":"assistant"}]'
    )
    assert record.tool_args_unparsed is True  # the missing arguments are the empty text


def test_truncated_response_arguments_are_kept_as_text() -> None:
    call = {"id": "c", "function": {"name": "f", "arguments": '{"city": "Os'}}
    record = chat(resp=response({"message": {"tool_calls": [call]}}))
    assert messages(record.output_messages)[0]["parts"][0]["arguments"] == '{"city": "Os'
    assert record.tool_args_unparsed is True


@pytest.mark.parametrize(
    "arguments",
    ['{"a":1,"b":[true,null,"x"]}', '{"a": 1}', '{"b":1,"a":2}', '{"a":1,"a":2}', '{"s":"\\/\\u00e9\\n"}',
     '{"n":-0}', '{"n":1e400}', '{"n":1.50}', '{"n":123456789012345678901234567890}', '{"n":18446744073709551615}',
     '{"n":-9223372036854775808}', '{"\\u0061":1}', '{"é":"😀","e":"\\"\\\\"}', '[]', '"text"', '{"a":1}x',
     '{"a":"\\udcff"}'],
)  # fmt: skip
def test_arguments_come_out_alike_whether_or_not_already_written(arguments: str) -> None:
    # A leading space is insignificant to JSON but keeps a text from being
    # taken as already written: both must give the same part.
    def part(text: str) -> tuple[Any, bool]:
        call = {"id": "c", "function": {"name": "f", "arguments": text}}
        record = chat(resp=response({"message": {"tool_calls": [call]}}))
        return record.output_messages, record.tool_args_unparsed

    taken, unparsed = part(arguments)
    rewritten, _ = part(" " + arguments)
    if unparsed:
        assert messages(taken)[0]["parts"][0]["arguments"] == arguments
        return
    assert taken == rewritten
    if "e400" not in arguments and "1234567890123" not in arguments:  # these read as doubles here
        assert messages(taken)[0]["parts"][0]["arguments"] == json.loads(arguments)


@pytest.mark.parametrize(
    "arguments",
    ['{"b": 1, "a": 2}', ' {\n  "z" : [ {"y": 1, "x": {"w": [], "v": {}}} ] ,\t"a" : "s p" }\r\n',
     json.dumps({"sections": [{"id": n, "title": f"S {n}", "pages": [n, n + 1]} for n in range(50)]}),
     json.dumps({"é": 1, "e": 2, "E": 3, "": 4, "ee": [True, False, None, -7, 18446744073709551615]}),
     json.dumps({"b": 1, "a": {"d": "q\"\\\n\t", "c": "😀"}}, ensure_ascii=False),
     '{"b": 1, "a": 2, "b": 3}', '{"b": 1, "a": "\\u00e9"}', '{"b": 1, "a": 0.5}', '{"b": 1, "a": 2} x'],
)  # fmt: skip
def test_arguments_are_written_compact_with_sorted_keys(arguments: str) -> None:
    # Spaced out, members out of order, or both: written as a compact JSON
    # writer with sorted keys writes them (a repeated key keeps its last value).
    call = {"id": "c", "function": {"name": "f", "arguments": arguments}}
    record = chat(resp=response({"message": {"tool_calls": [call]}}))
    try:
        value = json.loads(arguments)
    except ValueError:
        assert record.tool_args_unparsed is True
        assert messages(record.output_messages)[0]["parts"][0]["arguments"] == arguments
        return
    expected = [{"parts": [{"arguments": value, "id": "c", "name": "f", "type": "tool_call"}], "role": "assistant"}]
    assert record.output_messages == json.dumps(expected, ensure_ascii=False, separators=(",", ":"), sort_keys=True)
    assert record.tool_args_unparsed is False


# Long texts, spelled in the body as the record's JSON writes them or not:
# the record's text must not depend on the spelling.
LONG_SPELLINGS = [
    pytest.param(lambda text: json.dumps(text, ensure_ascii=False), id="written form"),
    pytest.param(lambda text: json.dumps(text), id="non-ASCII escaped"),
    pytest.param(lambda text: json.dumps(text, ensure_ascii=False).replace("/", "\\/"), id="solidus escaped"),
    pytest.param(lambda text: json.dumps(text, ensure_ascii=False).replace("x", "\\u0078"), id="letter escaped"),
]  # fmt: skip

LONG_TEXT = "".join(f'line {i}: "quoted" C:\\dir\\{i} a/b \t\b\f\r é ° 😀\n' + "x" * (i % 17) for i in range(400))


@pytest.mark.parametrize("spell", LONG_SPELLINGS)
@pytest.mark.parametrize(
    "before",
    [pytest.param("", id="first"), pytest.param('"x":"a\\"b\\\\","y":[123456789012345678901234567890],', id="after others"),
     pytest.param('"pad":"' + "p" * 70000 + '",', id="far in")],
)  # fmt: skip
def test_long_texts_come_out_as_written_whatever_their_spelling(spell: Any, before: str) -> None:
    content, refusal = spell(LONG_TEXT), spell(LONG_TEXT[::-1])
    body = (
        "{" + before + '"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"gpt-4o",'
        '"choices":[{"index":0,"finish_reason":"stop","message":'
        '{"role":"assistant","content":' + content + ',"refusal":' + refusal + "}}]}"
    ).encode()
    sdk = openai.types.chat.ChatCompletion.model_validate_json(body).choices[0].message
    assert (sdk.content, sdk.refusal) == (LONG_TEXT, LONG_TEXT[::-1])
    expected = [{"finish_reason": "stop", "parts": [{"content": sdk.content, "type": "text"},
                                                    {"content": sdk.refusal, "type": "text"}], "role": "assistant"}]  # fmt: skip
    record = chat(resp=body)
    assert record.output_messages == json.dumps(expected, ensure_ascii=False, separators=(",", ":"), sort_keys=True)


def test_usage_counts() -> None:
    usage = {"prompt_tokens": 10, "completion_tokens": 5, "prompt_tokens_details": {"cached_tokens": 4},
             "completion_tokens_details": {"reasoning_tokens": 3}}  # fmt: skip
    record = chat(resp=response(usage=usage))
    assert (record.input_tokens, record.output_tokens, record.cache_read_input_tokens, record.reasoning_output_tokens) == (
        10, 5, 4, 3)  # fmt: skip
    assert record.cache_creation_input_tokens is None


def test_response_without_choices_keeps_id_model_and_usage() -> None:
    record = chat(resp={"id": "x", "model": "m", "usage": {"prompt_tokens": 1}})
    assert (record.response_id, record.response_model, record.input_tokens) == ("x", "m", 1)
    assert record.output_messages is None and record.finish_reasons is None


@pytest.mark.parametrize(
    "resp",
    [
        {"id": "x", "model": "m", "usage": {"prompt_tokens": 1}, "choices": None},
        {"id": "x", "model": 5},
        {"id": "x", "choices": [{"message": {"content": [{"type": "text", "text": "a"}]}}]},
        {"id": "x", "choices": [None]},
        {"id": "x", "choices": [{"message": {"tool_calls": [{"function": {"arguments": {"a": 1}}}]}}]},
        {"id": "x", "usage": {"prompt_tokens": 1.0}},
        {"id": "x", "usage": {"prompt_tokens": 2**63}},
        {"id": "x", "usage": {"prompt_tokens_details": {"cached_tokens": "3"}}},
        {"id": "x", "choices": [{"finish_reason": 1}]},
    ],
)
def test_unreadable_response_sets_nothing(resp: dict[str, Any]) -> None:
    record = chat({"model": "gpt"}, resp)
    assert (record.response_id, record.response_model, record.input_tokens, record.output_messages) == (None,) * 4
    assert record.request_model == "gpt"  # the request half is still read


def test_repeated_listed_member_spoils_the_body() -> None:
    record = chat(
        b'{"model":"a","model":"b","temperature":1}', b'{"id":"x","usage":{"prompt_tokens":1,"prompt_tokens":2}}'
    )
    assert record.request_model is None and record.temperature is None
    assert record.response_id is None and record.input_tokens is None
    # A repeated member that is not listed is harmless; nulls count as absent.
    record = chat(b'{"model":"a","extra":1,"extra":2,"seed":null}', b'{"id":"x","object":1,"object":2,"model":null}')
    assert (record.request_model, record.seed, record.response_id, record.response_model) == ("a", None, "x", None)


def test_embeddings_response() -> None:
    record = must(
        parse(
            OPENAI_HOST,
            "/v1/embeddings",
            {"model": "text-embedding-3"},
            {"model": "e", "usage": {"prompt_tokens": 5, "total_tokens": 5}},
        )
    )
    assert (record.response_model, record.input_tokens, record.request_model) == ("e", 5, "text-embedding-3")
    # The request is read on its own: a model of another type leaves only the request model out.
    record = must(parse(OPENAI_HOST, "/v1/embeddings", {"model": 3}, {"model": "e"}))
    assert (record.response_model, record.request_model) == ("e", None)
    bad = must(parse(OPENAI_HOST, "/v1/embeddings", b"", {"model": "e", "usage": {"completion_tokens": "x"}}))
    assert bad.response_model is None


# --- request ---------------------------------------------------------------------------


def test_request_parameters() -> None:
    record = chat({"model": "gpt", "temperature": 1, "top_p": 0.5, "frequency_penalty": -1, "presence_penalty": 0,
                   "seed": -3, "n": 2, "stream": False, "stop": "END", "max_tokens": 100, "max_completion_tokens": 200})  # fmt: skip
    assert (record.request_model, record.temperature, record.top_p) == ("gpt", 1.0, 0.5)
    assert isinstance(record.temperature, float)
    assert (record.frequency_penalty, record.presence_penalty, record.seed, record.choice_count) == (-1.0, 0.0, -3, 2)
    assert (record.stream, record.stop_sequences, record.max_tokens) == (False, ["END"], 100)
    assert chat({"max_completion_tokens": 200}).max_tokens == 200
    assert record.input_messages is None and record.system_instructions is None


@pytest.mark.parametrize(
    "req",
    [{"model": "gpt", "max_tokens": 100.5}, {"model": "gpt", "max_tokens": 100.0}, {"model": "gpt", "stop": 5},
     {"model": "gpt", "stop": ["a", 1]}, {"model": "gpt", "messages": {}}, {"model": "gpt", "stream": 1},
     {"model": "gpt", "n": "2"}],
)  # fmt: skip
def test_unreadable_request_sets_nothing(req: dict[str, Any]) -> None:
    record = chat(
        {**req, "messages": [{"role": "user", "content": "hi"}]} if "messages" not in req else req,
        response(usage={"prompt_tokens": 1}),
    )
    assert record.request_model is None and record.input_messages is None and record.max_tokens is None
    assert record.input_tokens == 1  # the response half is still read


def test_request_messages_by_role() -> None:
    record = chat(
        {
            "messages": [
                {"role": "system", "content": "sys"},
                {"role": "developer", "content": ""},
                {"role": "system", "content": [{"type": "text", "text": "ignored"}]},
                {"role": "user", "content": "hello"},
                {"role": "user", "content": ""},  # no parts: dropped
                {"role": "assistant", "content": None,
                 "tool_calls": [{"id": "t1", "function": {"name": "f", "arguments": "{not json"}}, {"id": 5, "function": "x"}]},
                {"role": "tool", "tool_call_id": "", "content": [{"type": "text", "text": "r"}]},
                {"role": "tool"},
                {"role": "function", "content": "skipped"},
                {"content": "no role"},
                "not an object",
            ]
        }
    )  # fmt: skip
    assert messages(record.system_instructions) == [{"type": "text", "content": "sys"}, {"type": "text", "content": ""}]
    assert messages(record.input_messages) == [
        {"role": "user", "parts": [{"type": "text", "content": "hello"}]},
        {"role": "assistant", "parts": [
            {"type": "tool_call", "id": "t1", "name": "f", "arguments": "{not json"},
            {"type": "tool_call", "name": "", "arguments": ""},
        ]},
        {"role": "tool", "parts": [{"type": "tool_call_response", "id": "", "response": [{"type": "text", "text": "r"}]}]},
        {"role": "tool", "parts": [{"type": "tool_call_response", "response": None}]},
    ]  # fmt: skip
    assert record.tool_args_unparsed is False  # request-side text arguments are not flagged
    assert record.input_messages_has_unmapped is False


def test_messages_that_all_lack_parts_give_absent_input() -> None:
    record = chat({"messages": [{"role": "user", "content": ""}, {"role": "assistant", "content": []}]})
    assert record.input_messages is None


@pytest.mark.parametrize(
    ("item", "part"),
    [
        ({"type": "text", "text": "t"}, {"type": "text", "content": "t"}),
        ({"type": "text"}, {"type": "text", "content": ""}),
        ({"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"}},
         {"type": "blob", "modality": "image", "mime_type": "image/png", "content": "AAAA"}),
        ({"type": "image_url", "image_url": {"url": "data:application/pdf;base64,JVBE"}},
         {"type": "blob", "modality": "document", "mime_type": "application/pdf", "content": "JVBE"}),
        ({"type": "image_url", "image_url": {"url": "data:audio/wav;base64,UklG"}},
         {"type": "blob", "modality": "audio", "mime_type": "audio/wav", "content": "UklG"}),
        ({"type": "image_url", "image_url": {"url": "data:;base64,QQ=="}},
         {"type": "blob", "modality": "document", "mime_type": "", "content": "QQ=="}),
        ({"type": "image_url", "image_url": {"url": "data:text/plain,hello"}},
         {"type": "uri", "modality": "image", "uri": "data:text/plain,hello"}),
        ({"type": "image_url", "image_url": {"url": "data:image/png;base64"}},
         {"type": "uri", "modality": "image", "uri": "data:image/png;base64"}),
        ({"type": "image_url", "image_url": {"url": "https://x/y.png", "detail": "high"}},
         {"type": "uri", "modality": "image", "uri": "https://x/y.png"}),
        ({"type": "input_audio", "input_audio": {"data": "UklG", "format": "wav"}},
         {"type": "blob", "modality": "audio", "mime_type": "audio/wav", "content": "UklG"}),
        ({"type": "input_audio"}, {"type": "blob", "modality": "audio", "mime_type": "audio/", "content": ""}),
        ({"type": "file", "file": {"file_id": "file-1"}}, {"type": "file", "modality": "document", "file_id": "file-1"}),
        ({"type": "file", "file": {"file_data": "x"}}, {"type": "file", "modality": "document", "file_id": ""}),
    ],
)  # fmt: skip
def test_user_content_items(item: dict[str, Any], part: dict[str, Any]) -> None:
    record = chat({"messages": [{"role": "user", "content": [item]}]})
    assert messages(record.input_messages)[0]["parts"] == [part]
    assert record.input_messages_has_unmapped is False


@pytest.mark.parametrize("url", ["", None])
def test_image_without_url_gives_no_part(url: str | None) -> None:
    assert request_parts({"type": "image_url", "image_url": {"url": url}}, {"type": "text", "text": "t"}) == [
        {"type": "text", "content": "t"}
    ]


@pytest.mark.parametrize(
    ("item", "type_"), [({"type": "input_text", "text": "x"}, "input_text"), ({"text": "x"}, ""), (7, "")]
)
def test_unmapped_content_items(item: Any, type_: str) -> None:
    record = chat({"messages": [{"role": "user", "content": [item]}]})
    assert messages(record.input_messages)[0]["parts"] == [{"type": type_}]
    assert record.input_messages_has_unmapped is True


# --- stream reassembly ---------------------------------------------------------------


def chunk(delta: dict[str, Any] | None = None, finish: str | None = None, **top: Any) -> dict[str, Any]:
    return {"id": "s1", "object": "chat.completion.chunk", "created": 1, "model": "gpt",
            "choices": [{"index": 0, "delta": delta or {}, "finish_reason": finish}], **top}  # fmt: skip


def test_content_deltas_finish_reason_and_usage() -> None:
    usage = {"prompt_tokens": 3, "completion_tokens": 2, "total_tokens": 5}
    stream = sse(chunk({"role": "assistant", "content": ""}), chunk({"content": "Hel"}), chunk({"content": "lo"}),
                 chunk({}, "stop"), chunk(choices=[], usage=usage), "[DONE]")  # fmt: skip
    record = chat(resp=stream)
    assert decoded(record) == {
        "choices": [{"finish_reason": "stop", "message": {"content": "Hello", "role": "assistant"}}],
        "id": "s1",
        "model": "gpt",
        "usage": usage,
    }
    assert list(decoded(record)) == ["choices", "id", "model", "usage"]
    assert record.decoded_response is not None
    assert record.decoded_response.startswith(
        b'{"choices":[{"finish_reason":"stop","message":{"content":"Hello","role":'
    )
    final = openai_sdk_final(stream)
    assert final.choices[0].message.content == "Hello"
    assert (record.output_tokens, record.finish_reasons) == (2, ["stop"])


def test_done_only_stream() -> None:
    record = chat(resp=b"data: [DONE]\n\n")
    assert record.decoded_response == (
        b'{"choices":[{"finish_reason":null,"message":{"content":"","role":"assistant"}}],"id":null,"model":null}'
    )
    assert record.output_messages is None and record.response_id is None


def test_tool_call_deltas_by_index() -> None:
    stream = sse(
        chunk({"tool_calls": [{"index": 1, "id": "b", "function": {"name": "second", "arguments": '{"x"'}}]}),
        chunk({"tool_calls": [{"index": 0, "id": "a", "function": {"name": "first", "arguments": "[1,"}}]}),
        chunk({"tool_calls": [{"index": 1, "id": "late", "function": {"name": "late", "arguments": ":1}"}}]}),
        chunk({"tool_calls": [{"function": {"arguments": "2]"}}]}),  # no index: merged into 0
        chunk({"tool_calls": [{"index": 2.0, "function": {"arguments": "ignored"}}]}),  # a fraction counts as 0
        chunk({}, "tool_calls"),
    )
    record = chat(resp=stream)
    calls = decoded(record)["choices"][0]["message"]["tool_calls"]
    assert calls == [
        {"function": {"arguments": "[1,2]ignored", "name": "first"}, "id": "a", "type": "function"},
        {"function": {"arguments": '{"x":1}', "name": "second"}, "id": "b", "type": "function"},
    ]
    sdk = openai_sdk_final(sse(*[c for c in (
        chunk({"tool_calls": [{"index": 0, "id": "a", "function": {"name": "first", "arguments": "[1,"}}]}),
        chunk({"tool_calls": [{"index": 0, "function": {"arguments": "2]"}}]}),
        chunk({}, "tool_calls"))]))  # fmt: skip
    assert sdk.choices[0].message.tool_calls[0].function.arguments == "[1,2]"
    assert record.tool_args_unparsed is True  # "[1,2]ignored" does not parse
    out = messages(record.output_messages)[0]["parts"]
    assert out[1]["arguments"] == {"x": 1}


def test_stream_edge_chunks() -> None:
    stream = (
        sse(
            {
                "id": "first",
                "model": "m1",
                "choices": [{"delta": {"content": "a"}}, {"index": 1, "delta": {"content": "b"}}],
            },
            {"id": "second", "model": "m2", "choices": [{"delta": {"content": "[DONE]"}}]},
            "not json",
            {"choices": [{"delta": {"content": 5}, "finish_reason": "length"}]},
            {"choices": [{"delta": {}, "finish_reason": None}], "usage": None},
        )
        + b"data:  [DONE] \n\n"
        + sse({"choices": [{"delta": {"content": "z"}}], "usage": [1, 2]})
    )
    record = chat(resp=stream)
    body = decoded(record)
    assert body["id"] == "first" and body["model"] == "m1"
    assert body["choices"][0]["message"]["content"] == "a[DONE]z"
    assert body["choices"][0]["finish_reason"] == "length"
    assert body["choices"][1] == {"finish_reason": None, "message": {"content": "b", "role": "assistant"}}
    assert body["usage"] == [1, 2]
    # A usage of the wrong shape spoils the typed view of the synthesised body.
    assert record.response_id is None and record.finish_reasons is None


# --- over a real connection ----------------------------------------------------------

SERVED_TEXT = "".join(f'Step {i}: open "src/app_{i}.py", edit C:\\work\\{i}, résumé ✓ 😀\n' for i in range(3000))


@pytest.mark.parametrize(
    "dumps",
    [pytest.param(lambda value: json.dumps(value).encode(), id="json default"),
     pytest.param(lambda value: json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode(), id="compact"),
     pytest.param(lambda value: json.dumps(value, indent=2, ensure_ascii=False).encode(), id="indented")],
)  # fmt: skip
def test_long_completion_with_spaced_out_arguments_over_a_real_connection(dumps: Any) -> None:
    # The official client against a local endpoint: the record read from the
    # bytes that crossed the connection must say what the client's own
    # parse says, whichever way the server spelled the body.
    arguments = json.dumps(
        {"path": "notes.md", "content": SERVED_TEXT[:5000], "mode": "w", "append": False}, ensure_ascii=False
    )
    served = {
        "id": "chatcmpl-live", "object": "chat.completion", "created": 1, "model": "gpt-4o-2024-08-06",
        "choices": [{"index": 0, "finish_reason": "tool_calls", "message": {
            "role": "assistant", "content": SERVED_TEXT, "refusal": None, "tool_calls": [
                {"id": "call_1", "type": "function", "function": {"name": "write_file", "arguments": arguments}}]}}],
        "usage": {"prompt_tokens": 12, "completion_tokens": 34, "total_tokens": 46},
    }  # fmt: skip
    with serving(CannedEndpoint(response=dumps(served))) as endpoint:
        client = openai.OpenAI(base_url=f"{endpoint.url}/v1", api_key="test-key", max_retries=0)
        raw = client.chat.completions.with_raw_response.create(
            model="gpt-4o", messages=[{"role": "user", "content": "Write the notes."}]
        )
        completion = raw.parse()
        path, sent = endpoint.requests[-1]
        received = raw.http_response.content
    record = must(parse(OPENAI_HOST, path, sent, received))
    message = completion.choices[0].message
    assert message.tool_calls is not None
    call = message.tool_calls[0]
    assert isinstance(call, openai.types.chat.ChatCompletionMessageFunctionToolCall)
    expected = [{"finish_reason": "tool_call", "role": "assistant", "parts": [
        {"type": "text", "content": message.content},
        {"type": "tool_call", "id": call.id, "name": call.function.name, "arguments": json.loads(call.function.arguments)}]}]  # fmt: skip
    assert record.output_messages == json.dumps(expected, ensure_ascii=False, separators=(",", ":"), sort_keys=True)
    assert record.tool_args_unparsed is False
    assert (record.response_id, record.response_model) == (completion.id, completion.model)
