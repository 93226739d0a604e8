"""Limits and limits_defaults."""

import inspect

import pytest

import velmor_sdk._velmor_native as native

FIELDS = [
    ("max_headers", 96),
    ("max_body_bytes", 33554432),
    ("max_opaque_body_bytes", 262144),
    ("max_stream_buffer_bytes", 16777216),
    ("max_decoded_bytes", 8388608),
    ("max_streams", 1024),
    ("max_ws_frame_bytes", 1048576),
    ("ws_sample_bytes", 65536),
    ("max_connections", 4096),
    ("max_sessions", 512),
    ("max_session_entries", 256),
    ("max_units", 512),
    ("max_entries_per_unit", 256),
    ("mcp_sniff_bytes", 8192),
    ("max_buffer_spans", 2048),
    ("max_buffer_bytes", 67108864),
    ("replay_buffer_size", 100),
    ("max_otel_bridge_body_bytes", 4194304),
    ("max_otel_bridge_spans_per_session", 2048),
    ("zstd_level", 3),
    ("max_otlp_attribute_bytes", 1048576),
    ("max_otlp_request_bytes", 4194304),
    ("max_link_targets", 256),
]
NAMES = [name for name, _ in FIELDS]
U64_MAX = 2**64 - 1


def test_defaults_dict_is_fresh_and_ordered():
    defaults = native.limits_defaults()
    assert list(defaults.items()) == FIELDS
    defaults["max_headers"] = 1
    assert native.limits_defaults()["max_headers"] == 96
    assert native.limits_defaults.__doc__ == (
        "The core's default limits as a plain dict. The Python mirror asserts key\n"
        "parity against this so a new limit cannot be added without mirroring it."
    )


def test_limits_class_surface():
    assert native.Limits.__doc__ == "Python-visible resource limits. Unspecified fields keep the core default."
    signature = inspect.signature(native.Limits)
    assert list(signature.parameters) == NAMES
    assert all(p.default is None for p in signature.parameters.values())
    assert [n for n in dir(native.Limits) if not n.startswith("_")] == sorted(NAMES)


def test_default_construction_matches_defaults():
    limits = native.Limits()
    assert {name: getattr(limits, name) for name in NAMES} == native.limits_defaults()


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"max_body_bytes": 0}, {"max_body_bytes": 0}),
        ({"zstd_level": -5}, {"zstd_level": -5}),
        ({"zstd_level": -(2**31)}, {"zstd_level": -(2**31)}),
        ({"zstd_level": 2**31 - 1}, {"zstd_level": 2**31 - 1}),
        ({"max_streams": None}, {"max_streams": 1024}),
        ({"max_link_targets": U64_MAX}, {"max_link_targets": U64_MAX}),
        ({"max_headers": True}, {"max_headers": 1}),
    ],
)
def test_values_are_stored_as_given(kwargs, expected):
    limits = native.Limits(**kwargs)
    for name, default in FIELDS:
        assert getattr(limits, name) == expected.get(name, default)


def test_positional_arguments_follow_table_order():
    values = list(range(1, 24))
    limits = native.Limits(*values)
    assert [getattr(limits, name) for name in NAMES] == values
    with pytest.raises(TypeError):
        native.Limits(*range(24))


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"max_headers": -1}, OverflowError),
        ({"max_body_bytes": 2**64}, OverflowError),
        ({"zstd_level": 2**31}, OverflowError),
        ({"zstd_level": -(2**31) - 1}, OverflowError),
        ({"max_streams": 1.5}, TypeError),
        ({"max_streams": "1"}, TypeError),
        ({"max_streams": b"1"}, TypeError),
    ],
)
def test_out_of_range_and_wrong_types_name_the_argument(kwargs, error):
    (name,) = kwargs
    with pytest.raises(error) as info:
        native.Limits(**kwargs)
    assert str(info.value).startswith(f"argument '{name}': ")


def test_limits_are_immutable():
    limits = native.Limits()
    with pytest.raises(AttributeError):
        limits.max_headers = 5
    with pytest.raises(AttributeError):
        limits.other = 5


@pytest.mark.parametrize(
    "make",
    [
        lambda limits: native.protocol.Http1Parser(True, limits),
        lambda limits: native.protocol.Http2Parser(limits),
        lambda limits: native.protocol.WsParser(limits),
        lambda limits: native.protocol.JsonRpcParser(limits),
    ],
    ids=["Http1Parser", "Http2Parser", "WsParser", "JsonRpcParser"],
)
def test_parsers_take_limits_or_none_and_refuse_other_objects(make):
    make(None)
    make(native.Limits(max_body_bytes=0))
    with pytest.raises(TypeError) as info:
        make(native.limits_defaults())
    assert str(info.value).startswith("argument 'limits': ")
