"""Which forwarded commands belong to the dispatcher, and which handler gets each one."""

from __future__ import annotations

import os

import pytest
from support.daemon import daemon_request
from support.recorders import CallRecorder
from tide_loom_cli.error_codes import CLIErrorCode
from tide_loom_cli.models import ErrorResponse

AUTH = ["auth.login", "auth.poll", "auth.set", "auth.clear"]
PROXY = ["proxy.buy-request", "proxy.buy-status", "proxy.list", "proxy.regions", "proxy.rename"]
SYSTEM = ["feedback", "report-log", "get-skills"]


@pytest.mark.parametrize(
    "command, supported",
    [(name, True) for name in AUTH + PROXY + SYSTEM + ["stealth-extract"]]
    + [("", False), ("AUTH.LOGIN", False), ("feedback ", False), ("proxy", False), (7, False),
       (None, False), (("auth.login",), False)],
)  # fmt: skip
def test_supports_exactly_the_forwarded_commands(courier, command, supported):
    assert courier.supports_forwarded_command(command) is supported


@pytest.fixture
def handlers(courier, monkeypatch):
    """Every family handler replaced by a recorder answering with its own name."""
    recorders = {}
    for name in ("_handle_auth", "_handle_proxy", "_handle_system", "_handle_stealth_extract"):
        recorders[name] = CallRecorder(result=name)
        monkeypatch.setattr(courier, name, recorders[name])
    return recorders


@pytest.mark.parametrize(
    "command, handler",
    [(name, "_handle_auth") for name in AUTH]
    + [(name, "_handle_proxy") for name in PROXY]
    + [(name, "_handle_system") for name in SYSTEM]
    + [("stealth-extract", "_handle_stealth_extract")],
)
def test_each_command_reaches_its_family_handler_with_the_request(
    courier, handlers, command, handler
):
    request = daemon_request({"k": "v"})
    assert courier.handle_forwarded_command(command, request) == handler
    called = {name: recorder.calls for name, recorder in handlers.items() if recorder.calls}
    expected_args = (request,) if handler == "_handle_stealth_extract" else (command, request)
    assert called == {handler: [(expected_args, {})]}
    assert called[handler][0][0][-1] is request


def test_the_handlers_result_comes_back_unchanged(courier, monkeypatch):
    result = object()
    monkeypatch.setattr(courier, "_handle_system", CallRecorder(result=result))
    assert courier.handle_forwarded_command("feedback", daemon_request()) is result


@pytest.mark.parametrize(
    "command, text",
    [("auth.unknown", "auth.unknown"), ("proxy", "proxy"), ("", ""), (7, "7"),
     ("Stealth-Extract", "Stealth-Extract")],
)  # fmt: skip
def test_a_command_outside_the_families_is_answered_unsupported(courier, handlers, command, text):
    response = courier.handle_forwarded_command(command, daemon_request())
    assert response == ErrorResponse(
        error=f"Unknown forwarded command: {text}",
        error_code=CLIErrorCode.COMMAND_UNSUPPORTED,
        error_name="COMMAND_UNSUPPORTED",
    )
    assert not any(recorder.calls for recorder in handlers.values())


def test_a_proxy_command_the_host_adds_later_is_dispatched_but_not_announced(
    courier, handlers, monkeypatch
):
    monkeypatch.setitem(courier.PROXY_API_KEY_COMMANDS, "proxy.delete", "proxy delete")
    assert courier.supports_forwarded_command("proxy.delete") is False
    assert courier.handle_forwarded_command("proxy.delete", daemon_request()) == "_handle_proxy"


def test_a_request_without_get_fails_before_any_overlay_or_handler(courier, handlers):
    with pytest.raises(AttributeError, match="'list' object has no attribute 'get'"):
        courier.handle_forwarded_command("auth.login", [])
    assert not any(recorder.calls for recorder in handlers.values())
    assert not courier._ENV_OVERLAY_LOCK.locked()


def test_the_handler_runs_inside_the_requests_environment(courier, monkeypatch):
    seen = []

    def handler(command, params):
        seen.append((os.environ.get("TL_DISPATCH"), courier._ENV_OVERLAY_LOCK.locked()))
        raise KeyError("handler failed")

    monkeypatch.setattr(courier, "_handle_auth", handler)
    monkeypatch.delenv("TL_DISPATCH", raising=False)
    with pytest.raises(KeyError, match="handler failed"):
        courier.handle_forwarded_command("auth.poll", daemon_request(env={"TL_DISPATCH": "on"}))
    assert seen == [("on", True)]
    assert "TL_DISPATCH" not in os.environ and not courier._ENV_OVERLAY_LOCK.locked()


def test_the_unsupported_answer_is_built_inside_the_overlay(courier, monkeypatch):
    seen = []

    def error_response(**fields):
        seen.append(os.environ.get("TL_DISPATCH"))
        return fields

    monkeypatch.setattr(courier, "ErrorResponse", error_response)
    response = courier.handle_forwarded_command("nope", daemon_request(env={"TL_DISPATCH": "on"}))
    assert seen == ["on"] and response["error_code"] == CLIErrorCode.COMMAND_UNSUPPORTED


def test_error_response_goes_through_the_system_builder(courier, monkeypatch):
    builder = CallRecorder(result="built")
    monkeypatch.setattr(courier, "system_error_response", builder)
    assert courier._error_response("went wrong") == "built"
    code = CLIErrorCode.CLI_INVALID_ARGUMENT
    assert courier._error_response("bad", error_code=code) == "built"
    assert builder.calls == [
        (("went wrong",), {"error_code": CLIErrorCode.COMMAND_EXECUTION_FAILED}),
        (("bad",), {"error_code": code}),
    ]
