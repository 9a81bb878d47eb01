"""The command runner: ``browser open`` handed to the daemon's open handler in this process (or
saved when this build lacks it), and the two helpers the open handler takes from it."""

from __future__ import annotations

import json
import stat
import sys
import types
from types import SimpleNamespace

import pytest
import typer
from support.builders import open_result_fields
from tide_loom_cli.command_daemon.paths import unhandled_requests_dir
from tide_loom_cli.command_runner import (
    OPEN_HANDLER_MODULE,
    _browser_key_from_open_params,
    _normalize_ipc_response,
    run_command,
)
from tide_loom_cli.error_codes import CLIErrorCode
from tide_loom_cli.errors import SessionCommunicationError
from tide_loom_cli.models import ErrorResponse, OpenResult
from tide_loom_cli.session.actions import Action
from tide_loom_cli.session.actions.portal import OpenParams
from tide_loom_cli.session.client import SessionReply
from tide_loom_cli.session.errors import SessionNotFoundError

OPEN_DATA = open_result_fields(reused=True)


@pytest.mark.parametrize(
    "browser_type, params, session, key",
    [
        ("stealth", {}, "work", "stealth:b1"),
        ("stealth", {"private": True}, "work", "stealth:b1@work"),
        ("stealth", {"browser_mode": "private"}, "w 2", "stealth:b1@w 2"),
        ("chrome", {"private": True}, "work", "chrome:b1"),
        ("chrome-direct", {}, "work", "chrome-direct:b1"),
    ],
)
def test_browser_keys(browser_type, params, session, key):
    assert (
        _browser_key_from_open_params(
            browser_type=browser_type, browser_id="b1", params=params, session_name=session
        )
        == key
    )


def test_a_browser_key_needs_a_browser_id():
    with pytest.raises(ValueError, match="browser id"):
        _browser_key_from_open_params(
            browser_type="stealth", browser_id="", params={}, session_name="work"
        )


def _normalize(reply):
    return _normalize_ipc_response(
        reply, action_str="open", session="work", response_model=OpenResult, output_format="json"
    )


@pytest.mark.parametrize(
    "reply, expected",
    [
        (
            SessionReply(ok=False, error={"message": "no such plan", "code": 1012,
                                          "name": "START_CONFIG_REQUEST_FAILED", "data": {"x": 1}}),
            ("no such plan", 1012, "START_CONFIG_REQUEST_FAILED", {"x": 1}),
        ),
        (
            SessionReply(ok=False, error={"message": "m", "code": 6001}),
            ("m", 6001, "SESSION_COMMUNICATION_FAILED", None),
        ),
        (
            SessionReply(ok=False),
            ('Session "work" could not carry out "open".', 5005, "COMMAND_EXECUTION_FAILED", None),
        ),
        (
            SimpleNamespace(ok=False, error={"message": "m", "code": "7"}),
            ("m", 5005, "COMMAND_EXECUTION_FAILED", None),
        ),
    ],
    ids=["refused", "code-only", "no-error", "bad-code"],
)  # fmt: skip
def test_refusals_become_error_responses(reply, expected):
    result = _normalize(reply)
    assert isinstance(result, ErrorResponse)
    assert (result.error, result.error_code, result.error_name, result.error_data) == expected


def test_an_answer_becomes_the_actions_result():
    assert _normalize(SessionReply(ok=True, data=OPEN_DATA)) == OpenResult(**OPEN_DATA)


@pytest.mark.parametrize("data", [None, {"session_name": "work"}, OPEN_DATA | {"extra": 1}])
def test_an_answer_that_does_not_fit_is_a_communication_failure(data):
    result = _normalize(SessionReply(ok=True, data=data))
    assert isinstance(result, ErrorResponse)
    assert result.error_code == CLIErrorCode.SESSION_COMMUNICATION_FAILED
    assert result.error.startswith('The browser server of session "work" answered "open"')


# -- run_command ------------------------------------------------------------------------------


def _open_params(**fields):
    base = dict(url="about:blank", browser_type="stealth", browser_id="b1", headed=True)
    return OpenParams(**(base | fields))


def _ctx(**obj):
    return SimpleNamespace(obj={"session": "work", "format": "json", "auto_dialog": True} | obj)


@pytest.fixture
def open_handler(monkeypatch):
    """A module in the open handler's place that answers with ``answers`` and keeps requests."""
    module = types.ModuleType(OPEN_HANDLER_MODULE)
    module.requests = []
    module.answer = OpenResult(**OPEN_DATA)

    async def open_browser(params):
        module.requests.append(params)
        return module.answer

    module.open_browser = open_browser
    monkeypatch.setitem(sys.modules, OPEN_HANDLER_MODULE, module)
    return module


def test_an_open_goes_to_the_daemons_handler(open_handler, monkeypatch, capsys):
    monkeypatch.setenv("TIDE_LOOM_API_KEY", "key-1")

    run_command(_ctx(auto_dialog=False), Action.OPEN, _open_params(), allow_create=True)

    [request] = open_handler.requests
    assert request["globals"] == {
        "session": "work",
        "intent": None,
        "format": "json",
        "no_auto_dialog": True,
    }
    assert request["command_params"] == {
        "browser_id": "b1",
        "url": "about:blank",
        "headed": True,
        "allow_restart_chrome": False,
        "browser_reuse_policy": "allow",
    }
    assert request["env"]["TIDE_LOOM_API_KEY"] == "key-1"
    assert "browser_reuse_policy" not in request
    assert json.loads(capsys.readouterr().out) == OPEN_DATA | {
        "browser_pid": None,
        "gateway_pid": None,
        "cdp_port": None,
    }


def test_a_failed_open_ends_with_status_one(open_handler, capsys):
    open_handler.answer = ErrorResponse(error="refused", error_code=6001)
    with pytest.raises(typer.Exit) as ended:
        run_command(_ctx(), Action.OPEN, _open_params(), allow_create=True)
    assert ended.value.exit_code == 1
    answer = json.loads(capsys.readouterr().out)
    assert (answer["error"], answer["error_name"]) == ("refused", "SESSION_COMMUNICATION_FAILED")


def test_without_allow_create_the_session_must_run(open_handler):
    with pytest.raises(SessionNotFoundError, match='Session "work" has no browser server'):
        run_command(_ctx(), Action.OPEN, _open_params())
    assert open_handler.requests == []


def test_without_the_open_handler_the_request_is_saved(monkeypatch):
    monkeypatch.setenv("TIDE_LOOM_API_KEY", "secret-key")
    # A build without the handler's module.
    monkeypatch.setitem(sys.modules, OPEN_HANDLER_MODULE, None)

    with pytest.raises(SessionCommunicationError, match="not part of this build") as refused:
        run_command(_ctx(), Action.OPEN, _open_params(), allow_create=True)

    [saved] = unhandled_requests_dir().iterdir()
    assert str(saved) in refused.value.message
    assert stat.S_IMODE(saved.stat().st_mode) == 0o600
    text = saved.read_text()
    assert "secret-key" not in text
    document = json.loads(text)
    assert document["action"] == "open"
    assert document["request"]["command_params"]["browser_id"] == "b1"
    assert "TIDE_LOOM_API_KEY" in document["request"]["env_names"]


def test_other_actions_are_not_available():
    with pytest.raises(SessionCommunicationError, match='"close" is not available'):
        run_command(_ctx(), "close", _open_params(), allow_create=True)
