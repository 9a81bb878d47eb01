"""Reading the client's parsed parameters out of a request, and the two parameter errors."""

from __future__ import annotations

import pytest
from support.daemon import daemon_request

NO_PARAMETERS = [daemon_request(), {"globals": {}, "command_params": None},
                 daemon_request([("msg", "x")]), daemon_request("msg=x")]  # fmt: skip


def missing(key: str) -> str:
    return f"Missing parsed command parameter: {key}."


@pytest.mark.parametrize("request_", NO_PARAMETERS)
def test_a_request_without_a_parameter_dictionary_has_no_parameters(courier, request_):
    assert courier._command_params(request_) == {}
    assert courier._command_str(request_, "msg") is None
    assert courier._command_int(request_, "msg") is None
    with pytest.raises(ValueError) as caught:
        courier._required_command_str(request_, "msg")
    assert str(caught.value) == missing("msg")
    with pytest.raises(ValueError, match=f"^{missing('page')}$"):
        courier._required_command_int(request_, "page")


def test_the_parameters_are_a_fresh_plain_copy(courier):
    class Params(dict):
        pass

    given = Params(a=1, b=None)
    request = daemon_request(given)
    copy = courier._command_params(request)
    assert type(copy) is dict and copy == {"a": 1, "b": None} and copy is not given
    copy["c"] = 3
    assert "c" not in given and courier._command_params(request) is not copy


@pytest.mark.parametrize(
    "value, expected, allowing_empty",
    [
        ("text", "text", "text"),
        ("  ", "  ", "  "),
        ("", None, ""),
        (None, None, None),
        (42, "42", "42"),
        (True, "True", "True"),
        (0, "0", "0"),
        ([1], "[1]", "[1]"),
    ],
)
def test_command_str(courier, value, expected, allowing_empty):
    request = daemon_request({"key": value})
    assert courier._command_str(request, "key") == expected
    assert courier._command_str(request, "key", allow_empty=True) == allowing_empty
    assert courier._command_str(request, "key", allow_empty=0) == expected
    assert courier._command_str(request, "KEY") is None


@pytest.mark.parametrize(
    "value, expected",
    [(7, 7), ("7", 7), (" 7 ", 7), ("-3", -3), (7.9, 7), (-7.9, -7), (True, 1), (False, 0),
     (None, None)],
)  # fmt: skip
def test_command_int(courier, value, expected):
    result = courier._command_int(daemon_request({"page": value}), "page")
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize(
    "key, value, text",
    [("page", "", "Invalid value for page: "),
     ("limit", "12.5", "Invalid value for limit: 12.5"),
     ("limit", "abc", "Invalid value for limit: abc"),
     ("limit", [1], "Invalid value for limit: [1]"),
     ("limit", {"a": 1}, "Invalid value for limit: {'a': 1}")],
)  # fmt: skip
def test_command_int_invalid_values(courier, key, value, text):
    with pytest.raises(ValueError) as caught:
        courier._command_int(daemon_request({key: value}), key)
    assert str(caught.value) == text
    assert caught.value.__cause__ is None and caught.value.__suppress_context__


def test_command_int_lets_other_conversion_failures_through(courier):
    with pytest.raises(OverflowError):
        courier._command_int(daemon_request({"n": float("inf")}), "n")


@pytest.mark.parametrize(
    "params, error",
    [({}, missing("proxy_id")), ({"proxy_id": None}, missing("proxy_id")),
     ({"proxy_id": ""}, "Invalid value for proxy_id: "),
     ({"proxy_id": "x"}, "Invalid value for proxy_id: x")],
)  # fmt: skip
def test_required_command_int_errors(courier, params, error):
    with pytest.raises(ValueError) as caught:
        courier._required_command_int(daemon_request(params), "proxy_id")
    assert str(caught.value) == error


@pytest.mark.parametrize("value, expected", [(0, 0), ("12", 12), (" -1", -1)])
def test_required_command_int_values(courier, value, expected):
    assert (
        courier._required_command_int(daemon_request({"proxy_id": value}), "proxy_id") == expected
    )


@pytest.mark.parametrize("value", [None, ""])
def test_required_command_str_refuses_none_and_empty_text(courier, value):
    with pytest.raises(ValueError, match=f"^{missing('name')}$"):
        courier._required_command_str(daemon_request({"name": value}), "name")
    assert courier._required_command_str(daemon_request({"name": " "}), "name") == " "


def test_the_extractors_read_parameters_through_the_module(courier, monkeypatch):
    monkeypatch.setattr(courier, "_command_params", lambda params: {"page": "9", "name": "n"})
    request = daemon_request()
    assert courier._command_int(request, "page") == 9
    assert courier._required_command_str(request, "name") == "n"


@pytest.mark.parametrize("value, expected", [(None, None), ("", ""), (5, "5"), ("x", "x")])
def test_none_or_str(courier, value, expected):
    assert courier._none_or_str(value) == expected


def test_a_request_without_get_is_the_callers_error(courier):
    with pytest.raises(AttributeError):
        courier._command_params(["command_params"])
