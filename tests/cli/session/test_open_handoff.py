"""``run_command``: the open action goes to the daemon's open handler in this process when the
build has one; otherwise the request is recorded and the command fails saying so."""

from __future__ import annotations

import json
import stat
import sys
import types
from pathlib import Path

import pytest
import typer
from tide_loom_cli.command_runner import run_command
from tide_loom_cli.enums import OutputFormat
from tide_loom_cli.error_codes import CLIErrorCode
from tide_loom_cli.errors import SessionCommunicationError
from tide_loom_cli.models import BrowserUpdateResult, ErrorResponse
from tide_loom_cli.session.actions import Action
from tide_loom_cli.session.actions.portal import OpenParams
from tide_loom_cli.session.open_handoff import OPEN_HANDLER_MODULE

PARAMS = OpenParams(
    url="https://shop.example",
    browser_type="stealth",
    browser_id="b1",
    headed=True,
    custom_proxy="socks5://user:pa55@proxy.example:1080",
    restart_confirmation_command="tide-loom --session work browser open b1 https://shop.example",
)


def _context(**options):
    obj = {"session": "work", "format": OutputFormat.JSON, "auto_dialog": True} | options
    return types.SimpleNamespace(obj=obj)


@pytest.fixture
def open_handler(monkeypatch):
    """`open_handler(response)`: the daemon's open handler answering with ``response``; the
    requests it received are in its ``requests``."""

    def install(response):
        handler = types.ModuleType(OPEN_HANDLER_MODULE)
        handler.requests = []

        async def open_browser(request):
            handler.requests.append(request)
            return response

        handler.open_browser = open_browser
        monkeypatch.setitem(sys.modules, OPEN_HANDLER_MODULE, handler)
        return handler

    return install


def test_without_an_open_handler_the_request_is_recorded(monkeypatch):
    monkeypatch.setitem(sys.modules, OPEN_HANDLER_MODULE, None)  # a build without the handler
    with pytest.raises(SessionCommunicationError) as refused:
        run_command(_context(), Action.OPEN, PARAMS, allow_create=True)
    assert refused.value.error_code == CLIErrorCode.SESSION_COMMUNICATION_FAILED
    path = Path(refused.value.error_data["recorded_request"])
    assert str(path) in refused.value.message and "not carried out" in refused.value.message
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert "pa55" not in path.read_text()
    recorded = json.loads(path.read_text())
    assert (recorded["action"], recorded["session"], recorded["allow_create"]) == (
        "open",
        "work",
        True,
    )
    assert recorded["params"] == PARAMS.model_dump(mode="json") | {
        "custom_proxy": "socks5://user:***@proxy.example:1080"
    }


def test_the_open_handler_gets_the_daemons_request(open_handler, capsys, monkeypatch):
    monkeypatch.setenv("TIDE_LOOM_SESSION_LIMIT", "3")
    handler = open_handler(BrowserUpdateResult(id="b1", name="shop"))
    run_command(_context(auto_dialog=False), Action.OPEN, PARAMS, allow_create=True)
    [request] = handler.requests
    assert request["globals"] == {
        "session": "work",
        "intent": None,
        "format": "json",
        "no_auto_dialog": True,
    }
    assert request["command_params"] == {
        "browser_id": "b1",
        "url": "https://shop.example",
        "headed": True,
        "allow_restart_chrome": False,
    }
    assert request["env"]["TIDE_LOOM_SESSION_LIMIT"] == "3"
    assert json.loads(capsys.readouterr().out) == {"id": "b1", "name": "shop", "warning": None}


def test_a_failed_open_is_written_and_ends_with_status_1(open_handler, capsys):
    failure = ErrorResponse(error="no session server", error_code=6001, error_name="X")
    open_handler(failure)
    with pytest.raises(typer.Exit) as ended:
        run_command(_context(format=OutputFormat.TABLE), Action.OPEN, PARAMS)
    assert ended.value.exit_code == 1
    assert "no session server" in capsys.readouterr().err
