"""The seven readers of an open request: values out of "globals", "command_params" and "env",
their fallbacks, and that none of them changes the request."""

from __future__ import annotations

import copy

import pytest
from tide_loom_cli.enums import OutputFormat

SESSION_CASES = [
    ({}, ""),
    ({"globals": None}, ""),
    ({"globals": {}}, ""),
    ({"globals": [("session", "work")]}, "work"),
    ({"globals": {"session": 0}}, ""),
    ({"globals": {"session": False}}, ""),
    ({"globals": {"session": 12}}, "12"),
    ({"globals": {"session": " "}}, " "),
    ({"globals": {"session": "Work"}}, "Work"),
]


@pytest.mark.parametrize(("request_", "expected"), SESSION_CASES)
def test_target_session(portal, request_, expected):
    before = copy.deepcopy(request_)
    assert portal._target_session(request_) == expected
    assert request_ == before


@pytest.mark.parametrize(
    ("globals_", "expected"),
    [(None, None), ({}, None), ({"intent": ""}, None), ({"intent": 0}, None),
     ({"intent": "0"}, "0"), ({"intent": 7}, "7"), ({"intent": "read the news"}, "read the news")],
)  # fmt: skip
def test_intent(portal, globals_, expected):
    assert portal._intent({"globals": globals_}) == expected


@pytest.mark.parametrize(
    ("globals_", "expected"),
    [(None, OutputFormat.JSON), ({"format": "table"}, OutputFormat.TABLE),
     ({"format": "TABLE"}, OutputFormat.JSON), ({"format": "yaml"}, OutputFormat.JSON),
     ({"format": None}, OutputFormat.JSON)],
)  # fmt: skip
def test_output_format(portal, globals_, expected):
    assert portal._output_format({"globals": globals_}) is expected


@pytest.mark.parametrize("reader", ["_target_session", "_intent", "_output_format"])
def test_globals_that_is_no_mapping_raises(portal, reader):
    with pytest.raises(TypeError):
        getattr(portal, reader)({"globals": 5})


def test_output_format_lets_other_failures_pass(portal, monkeypatch):
    def broken(value):
        raise KeyError(value)

    monkeypatch.setattr(portal, "OutputFormat", broken)
    with pytest.raises(KeyError):
        portal._output_format({"globals": {"format": "json"}})


@pytest.mark.parametrize("entry", [None, [("browser_id", "b1")], "b1", 5])
def test_command_params_not_a_dict_reads_empty(portal, entry):
    assert portal._command_params({"command_params": entry}) == {}
    assert portal._command_params({}) == {}


def test_command_params_is_a_shallow_copy(portal):
    nested = {"a": 1}
    request = {"command_params": {"browser_id": "b1", "nested": nested}}
    copied = portal._command_params(request)
    assert copied == request["command_params"] and copied is not request["command_params"]
    copied["url"] = "about:blank"
    assert "url" not in request["command_params"] and copied["nested"] is nested


def idle(portal, value):
    return portal._request_idle_timeout_override(
        {"env": {portal.TIDELOOM_SESSION_IDLE_TIMEOUT: value}}
    )


@pytest.mark.parametrize(
    ("value", "expected"),
    [("300", 300), ("+300", 300), (" 300\n", 300), (300, 300), ("1_000", 1000),
     ("0", None), ("-5", None), ("abc", None), ("30.5", None), ("", None), (30.0, None),
     (True, None), (None, None)],
)  # fmt: skip
def test_idle_timeout_override(portal, value, expected):
    assert idle(portal, value) == expected


def test_idle_timeout_key_is_read_at_each_call(portal, monkeypatch):
    monkeypatch.setattr(portal, "TIDELOOM_SESSION_IDLE_TIMEOUT", "OTHER_NAME")
    assert portal._request_idle_timeout_override({"env": {"OTHER_NAME": "9"}}) == 9


@pytest.mark.parametrize(
    ("value", "expected"),
    [("-1", -1), ("1", 1), (" 5 ", 5), (7, 7), ("0", None), ("-2", None), ("x", None),
     (None, None)],
)  # fmt: skip
def test_session_limit_override(portal, value, expected):
    request = {"env": {"TIDE_LOOM_SESSION_LIMIT": value}}
    assert portal._request_session_limit_override(request) == expected


@pytest.mark.parametrize("env", [None, {}, []])
def test_overrides_without_env(portal, env):
    assert portal._request_idle_timeout_override({"env": env}) is None
    assert portal._request_session_limit_override({"env": env}) is None


def test_env_as_pairs_feeds_the_overrides_but_not_the_server_env(portal):
    request = {
        "env": [(portal.TIDELOOM_SESSION_IDLE_TIMEOUT, "60"), ("TIDE_LOOM_SESSION_LIMIT", "3")]
    }
    assert portal._request_idle_timeout_override(request) == 60
    assert portal._request_session_limit_override(request) == 3
    assert portal._server_env(request) == {}


def test_env_that_is_no_mapping_raises_in_the_overrides(portal):
    with pytest.raises(TypeError):
        portal._request_session_limit_override({"env": 5})


def test_server_env_drops_only_none_and_converts_to_text(portal):
    request = {"env": {"A": None, "B": 0, "C": "", "D": "x", 5: True}}
    before = copy.deepcopy(request)
    assert portal._server_env(request) == {"B": "0", "C": "", "D": "x", "5": "True"}
    assert list(portal._server_env(request)) == ["B", "C", "D", "5"]
    assert request == before


def test_server_env_later_key_with_the_same_text_wins(portal):
    assert portal._server_env({"env": {1: "int", "1": "text"}}) == {"1": "text"}


@pytest.mark.parametrize("env", [None, "A=1", [("A", "1")]])
def test_server_env_not_a_dict_is_empty(portal, env):
    result = portal._server_env({"env": env})
    assert result == {}
