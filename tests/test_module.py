"""The module frame: registration, class conventions, argument conversion."""

import importlib
import inspect
import sys
import textwrap

import pytest

import velmor_sdk._velmor_native as native

protocol = native.protocol
codec = native.codec

PROTOCOL_ORDER = [
    "Http1Parser",
    "RawHttpMessage",
    "Http1Connection",
    "Http1Exchange",
    "Http2Parser",
    "Http2Transaction",
    "LlmSemantics",
    "JsonRpcParser",
    "JsonRpcMessage",
    "parse_llm_semantics",
    "WsParser",
    "WsFeedResult",
    "WsFrame",
    "WsMessageInfo",
    "GrpcMessage",
    "GrpcFrames",
    "parse_grpc_frames",
    "grpc_status_name",
    "ClaudeStreamEvent",
    "parse_claude_stream_line",
    "AwsEventStreamParser",
    "AwsEventMessage",
]
CODEC_ORDER = [
    "encode_envelope_py",
    "decode_envelope_py",
    "encode_otlp_traces",
    "encode_otlp_requests",
    "decode_otlp_traces",
    "vocabulary_tables",
    "encode_envelope",
    "decode_envelope",
]
CONSTRUCTIBLE = {"Http1Parser", "Http1Connection", "Http2Parser", "JsonRpcParser", "WsParser", "AwsEventStreamParser"}


def public_names(module):
    return [name for name in vars(module) if not name.startswith("__")]


def protocol_classes():
    return [getattr(protocol, n) for n in PROTOCOL_ORDER if isinstance(getattr(protocol, n, None), type)]


def test_top_level_attributes_in_order():
    assert native.__name__ == "velmor_sdk._velmor_native"
    assert native.__doc__ == ""
    assert native.__version__ == "0.1.0"
    assert public_names(native) == ["Limits", "limits_defaults", "protocol", "codec"]
    assert not hasattr(protocol, "Limits") and not hasattr(protocol, "limits_defaults")


def test_sub_modules_keep_the_public_order():
    assert protocol.__name__ == "protocol"
    assert codec.__name__ == "codec"
    assert public_names(protocol) == PROTOCOL_ORDER
    assert public_names(codec) == CODEC_ORDER


def test_protocol_is_importable_and_codec_is_not():
    assert sys.modules["velmor_sdk._velmor_native.protocol"] is protocol
    assert importlib.import_module("velmor_sdk._velmor_native.protocol") is protocol
    from velmor_sdk._velmor_native.protocol import parse_grpc_frames  # noqa: F401

    assert "velmor_sdk._velmor_native.codec" not in sys.modules
    with pytest.raises(ImportError):
        importlib.import_module("velmor_sdk._velmor_native.codec")


def test_codec_aliases_are_the_same_objects():
    assert codec.encode_envelope is codec.encode_envelope_py
    assert codec.decode_envelope is codec.decode_envelope_py


def test_repeated_initialisation_returns_the_same_module():
    spec = native.__spec__
    again = spec.loader.create_module(spec)
    assert again is native


def test_sub_interpreter_import_fails_with_import_error():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    interp = interpreters.create()
    try:
        code = textwrap.dedent(
            """
            try:
                import velmor_sdk._velmor_native
            except ImportError as error:
                assert "sub-interpreters" in str(error), error
            else:
                raise AssertionError("imported in a sub-interpreter")
            """
        )
        interpreters.run_string(interp, code)
    finally:
        interpreters.destroy(interp)


@pytest.mark.parametrize("cls", [native.Limits] + protocol_classes(), ids=lambda c: c.__name__)
def test_classes_are_sealed(cls):
    assert "." not in cls.__name__
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert "__dict__" not in dir(cls)
    assert "__weakref__" not in dir(cls)
    assert cls.__module__.startswith("velmor_sdk._velmor_native")
    for special in ("__repr__", "__eq__", "__hash__", "__iter__", "__reduce__"):
        assert getattr(cls, special, None) is getattr(object, special, None), special
    with pytest.raises(TypeError):
        cls.extra = 1


@pytest.mark.parametrize(
    "cls", [c for c in protocol_classes() if c.__name__ not in CONSTRUCTIBLE], ids=lambda c: c.__name__
)
def test_records_have_no_constructor(cls):
    with pytest.raises(TypeError) as info:
        cls()
    assert str(info.value) == f"No constructor defined for {cls.__name__}"


def test_record_attributes_are_read_only_and_fresh():
    frames = protocol.parse_grpc_frames(b"\x00\x00\x00\x00\x01x")
    first, second = frames.messages, frames.messages
    assert first is not second
    assert [(m.compressed, m.length) for m in first] == [(m.compressed, m.length) for m in second]
    first.clear()
    assert len(frames.messages) == 1
    with pytest.raises(AttributeError):
        frames.truncated = True
    with pytest.raises(AttributeError):
        frames.messages[0].length = 7
    with pytest.raises(AttributeError):
        frames.anything = 1


def test_record_attributes_by_names_built_at_run_time():
    # Compiled code reads fields by interned names; names built at run time,
    # str subclasses and unknown names must behave the same as ever.
    (message,) = protocol.JsonRpcParser().feed(b'{"id":7,"method":"tools/call","params":{"b":1,"a":2}}\n')

    class Name(str):
        pass

    for name in ("kind", "id", "method", "params", "result", "error"):
        expected = getattr(message, name)
        assert getattr(message, "".join(list(name))) == expected
        assert getattr(message, Name(name)) == expected
        assert name in dir(message)
    assert (message.kind, message.id, message.method, message.params) == (
        "request",
        "7",
        "tools/call",
        b'{"a":2,"b":1}',
    )
    assert message.kind is not message.kind and message.params is not message.params
    assert message.__class__ is protocol.JsonRpcMessage
    for missing in ("param", "params_", "__dict__"):
        with pytest.raises(AttributeError):
            getattr(message, missing)


@pytest.mark.parametrize(
    "obj, signature",
    [
        (native.limits_defaults, "()"),
        (protocol.parse_grpc_frames, "(body)"),
        (protocol.grpc_status_name, "(code)"),
    ],
    ids=lambda v: getattr(v, "__name__", v),
)
def test_text_signatures(obj, signature):
    assert str(inspect.signature(obj)) == signature
    assert obj.__text_signature__ == signature


@pytest.mark.parametrize(
    "call, message_start, error",
    [
        (lambda: protocol.parse_grpc_frames(bytearray(b"x")), "argument 'body': ", TypeError),
        (lambda: protocol.parse_grpc_frames(memoryview(b"x")), "argument 'body': ", TypeError),
        (lambda: protocol.parse_grpc_frames("text"), "argument 'body': ", TypeError),
        (lambda: protocol.grpc_status_name("1"), "argument 'code': ", TypeError),
        (lambda: protocol.grpc_status_name(1.0), "argument 'code': ", TypeError),
        (lambda: protocol.grpc_status_name(2**31), "argument 'code': ", OverflowError),
        (lambda: protocol.grpc_status_name(-(2**31) - 1), "argument 'code': ", OverflowError),
        (lambda: native.Limits(max_headers=-1), "argument 'max_headers': ", OverflowError),
        (lambda: native.Limits(max_streams=2**64), "argument 'max_streams': ", OverflowError),
        (lambda: native.Limits(max_units="3"), "argument 'max_units': ", TypeError),
    ],
)
def test_argument_conversion_errors_name_the_argument(call, message_start, error):
    with pytest.raises(error) as info:
        call()
    assert str(info.value).startswith(message_start)


@pytest.mark.parametrize(
    "call",
    [
        lambda: protocol.parse_grpc_frames(),
        lambda: protocol.parse_grpc_frames(b"", b""),
        lambda: protocol.parse_grpc_frames(data=b""),
        lambda: protocol.grpc_status_name(1, code=1),
        lambda: native.limits_defaults(1),
    ],
)
def test_binding_errors_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_arguments_by_keyword_and_bytes_subclass():
    class Body(bytes):
        pass

    assert protocol.parse_grpc_frames(body=Body(b"\x00\x00\x00\x00\x00")).messages[0].length == 0
    assert protocol.grpc_status_name(code=5) == "NOT_FOUND"


def test_internal_error_type_is_not_an_exception_subclass():
    # The type exists only once something has failed; it must be a BaseException
    # so ordinary `except Exception` handlers do not swallow broken invariants.
    error_type = getattr(native, "InternalError", None)
    if error_type is not None:
        assert issubclass(error_type, BaseException) and not issubclass(error_type, Exception)
