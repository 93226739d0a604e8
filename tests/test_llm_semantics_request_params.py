"""Sampling and request parameters across every provider's request body: where
each API keeps them, how they land in the record, and which wrong types make
the whole request unreadable (nothing is taken from it) and which are passed
over."""

from __future__ import annotations

import json
from dataclasses import dataclass, field
from typing import Any

import pytest

from bedrock_exchanges import BEDROCK_HOST
from google_genai_oracle import GEMINI_HOST
from llm_exchanges import ANTHROPIC_HOST, CHAT_PATH, MESSAGES_PATH, OPENAI_HOST, RESPONSES_PATH, body, must, parse
from ollama_exchanges import CHAT_API, OLLAMA_HOST
from velmor_sdk._velmor_native.protocol import LlmSemantics


@dataclass(frozen=True)
class Api:
    name: str
    host: str
    path: str
    # Member path -> (record field, kind), in the order the API ranks members
    # that fill the same field (the first present wins). A kind is the JSON
    # type the API defines ("text_or_list": one string or an array of them);
    # "loose_number" is a member of a free-form object, read when it is a
    # number and passed over otherwise.
    members: dict[tuple[str, ...], tuple[str, str]]
    # What a field reads when the request leaves it out ...
    defaults: dict[str, Any] = field(default_factory=dict)
    # ... and when the request is unreadable (what the path or the API says).
    unread: dict[str, Any] = field(default_factory=dict)


def _root(**members: tuple[str, str]) -> dict[tuple[str, ...], tuple[str, str]]:
    return {(name,): spec for name, spec in members.items()}


def _under(container: str, **members: tuple[str, str]) -> dict[tuple[str, ...], tuple[str, str]]:
    return {(container, name): spec for name, spec in members.items()}


def _gemini(container: str, spell: dict[str, str]) -> dict[tuple[str, ...], tuple[str, str]]:
    return {
        (container, spell.get(name, name)): spec
        for name, spec in {
            "temperature": ("temperature", "number"),
            "topP": ("top_p", "number"),
            "topK": ("top_k", "number"),
            "presencePenalty": ("presence_penalty", "number"),
            "frequencyPenalty": ("frequency_penalty", "number"),
            "maxOutputTokens": ("max_tokens", "integer"),
            "candidateCount": ("choice_count", "integer"),
            "seed": ("seed", "integer"),
            "stopSequences": ("stop_sequences", "list"),
        }.items()
    }


SNAKE = {
    "topP": "top_p",
    "topK": "top_k",
    "presencePenalty": "presence_penalty",
    "frequencyPenalty": "frequency_penalty",
    "maxOutputTokens": "max_output_tokens",
    "candidateCount": "candidate_count",
    "stopSequences": "stop_sequences",
}

GEMINI_OUTSIDE = {"request_model": "gemini-2.5-flash", "stream": False}
BEDROCK_OUTSIDE = {"request_model": "amazon.nova-lite-v1:0"}

APIS = [
    Api(
        "openai_chat",
        OPENAI_HOST,
        CHAT_PATH,
        _root(
            model=("request_model", "text"),
            temperature=("temperature", "number"),
            top_p=("top_p", "number"),
            frequency_penalty=("frequency_penalty", "number"),
            presence_penalty=("presence_penalty", "number"),
            max_tokens=("max_tokens", "integer"),
            max_completion_tokens=("max_tokens", "integer"),
            seed=("seed", "integer"),
            n=("choice_count", "integer"),
            stream=("stream", "flag"),
            stop=("stop_sequences", "text_or_list"),
        ),
    ),
    Api(
        "anthropic_messages",
        ANTHROPIC_HOST,
        MESSAGES_PATH,
        _root(
            model=("request_model", "text"),
            temperature=("temperature", "number"),
            top_p=("top_p", "number"),
            top_k=("top_k", "number"),
            max_tokens=("max_tokens", "integer"),
            stream=("stream", "flag"),
            stop_sequences=("stop_sequences", "list"),
        ),
    ),
    Api(
        "openai_responses",
        OPENAI_HOST,
        RESPONSES_PATH,
        _root(
            model=("request_model", "text"),
            temperature=("temperature", "number"),
            top_p=("top_p", "number"),
            max_output_tokens=("max_tokens", "integer"),
            stream=("stream", "flag"),
        ),
    ),
    Api(
        "ollama_chat",
        OLLAMA_HOST,
        CHAT_API,
        {
            **_root(model=("request_model", "text"), stream=("stream", "flag")),
            **_under(
                "options",
                temperature=("temperature", "number"),
                top_p=("top_p", "number"),
                top_k=("top_k", "number"),
                frequency_penalty=("frequency_penalty", "number"),
                presence_penalty=("presence_penalty", "number"),
                num_predict=("max_tokens", "integer"),
                seed=("seed", "integer"),
                stop=("stop_sequences", "list"),
            ),
        },
        defaults={"stream": True},  # the API streams unless told otherwise
    ),
    Api(
        "gemini_camel_case",
        GEMINI_HOST,
        "/v1beta/models/gemini-2.5-flash:generateContent",
        _gemini("generationConfig", {}),
        defaults=GEMINI_OUTSIDE,
        unread=GEMINI_OUTSIDE,
    ),
    Api(
        "gemini_snake_case",
        GEMINI_HOST,
        "/v1beta/models/gemini-2.5-flash:generateContent",
        _gemini("generation_config", SNAKE),
        defaults=GEMINI_OUTSIDE,
        unread=GEMINI_OUTSIDE,
    ),
    Api(
        "bedrock_converse",
        BEDROCK_HOST,
        "/model/amazon.nova-lite-v1%3A0/converse",
        {
            **_under(
                "inferenceConfig",
                maxTokens=("max_tokens", "integer"),
                temperature=("temperature", "number"),
                topP=("top_p", "number"),
                stopSequences=("stop_sequences", "list"),
            ),
            **_under("additionalModelRequestFields", top_k=("top_k", "loose_number")),
        },
        defaults=BEDROCK_OUTSIDE,
        unread=BEDROCK_OUTSIDE,
    ),
]

# A good value of each kind and what the record reads from it.
GOOD: dict[str, tuple[Any, Any]] = {
    "text": ("m-1", "m-1"),
    "number": (2, 2.0),  # a JSON integer is a number too, and reads as a float
    "integer": (7, 7),
    "flag": (False, False),
    "list": (["a", "b"], ["a", "b"]),
    "text_or_list": ("END", ["END"]),
    "loose_number": (40, 40.0),
}

WRONG: dict[str, list[Any]] = {
    "text": [7, ["m"], {}, True],
    "number": ["1", True, [1], {}],
    "integer": [1.5, 1.0, 1e3, "1", True, 2**63, -(2**63) - 1, 2**64],
    "flag": [1, 0, "true", [True]],
    "list": ["a", ["a", 1], [None], {}, 3],
    "text_or_list": [5, ["a", 1], [None], {}, True],
    "loose_number": ["40", [40], True, {}],
}

# The record's request fields.
PARAM_FIELDS = (
    "request_model",
    "temperature",
    "top_p",
    "top_k",
    "frequency_penalty",
    "presence_penalty",
    "max_tokens",
    "seed",
    "choice_count",
    "stop_sequences",
    "stream",
)


def request_of(members: dict[tuple[str, ...], Any]) -> dict[str, Any]:
    out: dict[str, Any] = {}
    for path, value in members.items():
        node = out
        for key in path[:-1]:
            node = node.setdefault(key, {})
        node[path[-1]] = value
    return out


def read(api: Api, request: Any) -> LlmSemantics:
    return must(parse(api.host, api.path, request, b""))


def params_of(record: LlmSemantics) -> dict[str, Any]:
    return {name: getattr(record, name) for name in PARAM_FIELDS}


def witness(api: Api, but: tuple[str, ...]) -> tuple[tuple[str, ...], str]:
    """A number member other than `but`, whose value shows whether the request read."""
    for path, (name, kind) in api.members.items():
        if kind == "number" and path != but:
            return path, name
    raise AssertionError(api.name)


def good(kind: str, index: int) -> tuple[Any, Any]:
    """A good value of `kind` and what it reads as; integers differ by `index`,
    so a member read into the wrong field shows."""
    value, reads_as = GOOD[kind]
    return (value + index, reads_as + index) if kind == "integer" else (value, reads_as)


@pytest.mark.parametrize("api", APIS, ids=[a.name for a in APIS])
def test_every_parameter_lands_in_its_field(api: Api) -> None:
    expected = {name: api.defaults.get(name) for name in PARAM_FIELDS}
    given: dict[tuple[str, ...], Any] = {}
    filled: set[str] = set()
    for index, (path, (name, kind)) in enumerate(api.members.items()):
        given[path], reads_as = good(kind, index)
        if name not in filled:  # the first member of a field wins
            expected[name] = reads_as
            filled.add(name)
    record = read(api, request_of(given))
    assert params_of(record) == expected
    for name in ("temperature", "top_p", "top_k", "frequency_penalty", "presence_penalty"):
        assert getattr(record, name) is None or isinstance(getattr(record, name), float)


WRONG_CASES = [
    pytest.param(api, path, kind, bad, id=f"{api.name}-{'.'.join(path)}-{json.dumps(bad)}")
    for api in APIS
    for path, (_, kind) in api.members.items()
    for bad in WRONG[kind]
]


@pytest.mark.parametrize(("api", "path", "kind", "bad"), WRONG_CASES)
def test_a_wrong_type_spoils_the_request_unless_the_member_is_free_form(
    api: Api, path: tuple[str, ...], kind: str, bad: Any
) -> None:
    seen_path, seen = witness(api, path)
    record = read(api, request_of({seen_path: 0.5, path: bad}))
    name = api.members[path][0]
    if kind == "loose_number":
        assert (getattr(record, seen), getattr(record, name)) == (0.5, None)
    else:
        assert params_of(record) == {name: api.unread.get(name) for name in PARAM_FIELDS}


@pytest.mark.parametrize("api", APIS, ids=[a.name for a in APIS])
def test_null_is_absent_and_a_repeated_member_spoils_the_request(api: Api) -> None:
    for path, (name, _) in api.members.items():
        seen_path, seen = witness(api, path)
        record = read(api, request_of({seen_path: 0.5, path: None}))
        assert (getattr(record, seen), getattr(record, name)) == (0.5, api.defaults.get(name))
    seen_path, seen = witness(api, ())
    text = body(request_of({seen_path: 0.5}))
    once = json.dumps(seen_path[-1]).encode() + b": 0.5"
    repeated = text.replace(once, once + b", " + once)
    assert repeated != text
    assert getattr(read(api, repeated), seen) is None


# Containers of the wrong type, and the free-form object whose type does not matter.
CONTAINER_CASES = [
    ("ollama_chat", {"model": "m", "options": []}, {"request_model": None, "stream": None}),
    ("ollama_chat", {"model": "m", "options": "x"}, {"request_model": None}),
    ("ollama_chat", {"model": "m", "options": {}}, {"request_model": "m", "stream": True}),
    ("gemini_camel_case", {"generationConfig": [], "contents": [{"parts": [{"text": "x"}]}]}, {"input_messages": None}),
    ("gemini_snake_case", {"generation_config": 1, "contents": [{"parts": [{"text": "x"}]}]}, {"input_messages": None}),
    ("bedrock_converse", {"inferenceConfig": [], "messages": [{"role": "user"}]}, {"input_messages": None}),
    ("bedrock_converse", {"inferenceConfig": {"temperature": 0.5}, "additionalModelRequestFields": []},
     {"temperature": 0.5, "top_k": None}),
    ("bedrock_converse", {"inferenceConfig": {"temperature": 0.5}, "additionalModelRequestFields": "top_k"},
     {"temperature": 0.5, "top_k": None}),
    ("openai_chat", {"model": "m", "max_tokens": None, "max_completion_tokens": 9}, {"max_tokens": 9}),
    ("openai_chat", {"model": "m", "max_tokens": 0, "max_completion_tokens": 9}, {"max_tokens": 0}),
]  # fmt: skip


@pytest.mark.parametrize(("name", "request_body", "expected"), CONTAINER_CASES)
def test_containers_and_ranked_members(name: str, request_body: dict[str, Any], expected: dict[str, Any]) -> None:
    api = next(a for a in APIS if a.name == name)
    record = read(api, request_body)
    assert {key: getattr(record, key) for key in expected} == expected


def test_a_free_form_member_given_twice_keeps_its_last_value() -> None:
    api = next(a for a in APIS if a.name == "bedrock_converse")
    record = read(api, b'{"additionalModelRequestFields":{"top_k":1,"top_k":2},"inferenceConfig":{"topP":0.5}}')
    assert (record.top_k, record.top_p) == (2.0, 0.5)
