"""The system commands: feedback, the unawaited log upload and skills, with a failure code per
command; then each against the stand-in server."""

from __future__ import annotations

import inspect
import os
import sys
import types

import pytest
from support.daemon import daemon_request
from support.recorders import CallRecorder
from tide_loom_cli.error_codes import CLIErrorCode
from tide_loom_cli.errors import TideLoomCLIError
from tide_loom_cli.models import ErrorResponse
from tide_loom_cli.tide_loom_cli_service import CliServiceError
from tide_loom_kernel.standin.server import Answer

SYSTEM_MODULE = "tide_loom_cli.commands.system"


def response(text: str, code: CLIErrorCode) -> ErrorResponse:
    return ErrorResponse(error=text, error_code=code, error_name=code.name)


@pytest.fixture
def host(courier, monkeypatch):
    """`execute_feedback`, `execute_get_skills` and the late-imported `execute_report_log_async`
    as recorders."""
    fakes = {
        "execute_feedback": CallRecorder(result="feedback result"),
        "execute_get_skills": CallRecorder(result="skills result"),
        "execute_report_log_async": CallRecorder(result="report awaitable"),
    }
    monkeypatch.setattr(courier, "execute_feedback", fakes["execute_feedback"])
    monkeypatch.setattr(courier, "execute_get_skills", fakes["execute_get_skills"])
    system = types.ModuleType(SYSTEM_MODULE)
    system.execute_report_log_async = fakes["execute_report_log_async"]
    monkeypatch.setitem(sys.modules, SYSTEM_MODULE, system)
    return fakes


@pytest.mark.parametrize(
    "command, params, function, call",
    [("feedback", {"msg": "hello"}, "execute_feedback", (("hello",), {})),
     ("feedback", {"msg": 42}, "execute_feedback", (("42",), {})),
     ("report-log", "odd", "execute_report_log_async", ((), {})),
     ("get-skills", None, "execute_get_skills", ((), {"topic": "", "skill_version": None})),
     ("get-skills", {"topic": "", "skill_version": ""}, "execute_get_skills",
      ((), {"topic": "", "skill_version": None})),
     ("get-skills", {"topic": 7, "skill_version": "2"}, "execute_get_skills",
      ((), {"topic": "7", "skill_version": "2"}))],
)  # fmt: skip
def test_each_command_calls_its_host_function(courier, host, command, params, function, call):
    result = courier._handle_system(command, daemon_request(params))
    assert result == host[function].result
    assert host[function].calls == [call]


@pytest.mark.parametrize("params", [{}, {"msg": ""}, {"msg": None}])
def test_feedback_without_a_message_is_an_execution_failure(courier, host, params):
    assert courier._handle_system("feedback", daemon_request(params)) == response(
        "Missing parsed command parameter: msg.", CLIErrorCode.COMMAND_EXECUTION_FAILED
    )
    assert host["execute_feedback"].calls == []


SERVICE = CliServiceError("503 from the server")
OTHER = RuntimeError("went wrong")
FEEDBACK_FAILED = CLIErrorCode.FEEDBACK_SUBMIT_FAILED


@pytest.mark.parametrize(
    "command, function, error, expected",
    [("feedback", "execute_feedback", SERVICE,
      response("Failed to submit feedback: 503 from the server", FEEDBACK_FAILED)),
     ("report-log", "execute_report_log_async", SERVICE,
      response("Failed to upload logs: 503 from the server", CLIErrorCode.REPORT_LOG_FAILED)),
     ("get-skills", "execute_get_skills", SERVICE,
      response("503 from the server", CLIErrorCode.GUIDE_CATALOG_UNAVAILABLE)),
     ("feedback", "execute_feedback", OTHER,
      response("went wrong", CLIErrorCode.COMMAND_EXECUTION_FAILED)),
     ("report-log", "execute_report_log_async", OTHER,
      response("went wrong", CLIErrorCode.COMMAND_EXECUTION_FAILED)),
     ("get-skills", "execute_get_skills", OTHER,
      response("went wrong", CLIErrorCode.GUIDE_CATALOG_UNAVAILABLE))],
)  # fmt: skip
def test_failures_get_a_code_per_command(courier, host, command, function, error, expected):
    host[function].error = error
    assert courier._handle_system(command, daemon_request({"msg": "m"})) == expected


@pytest.mark.parametrize("command", ["feedback", "report-log", "get-skills"])
def test_a_command_error_is_answered_with_its_own_fields(courier, host, command):
    for fake in host.values():
        fake.error = TideLoomCLIError(
            "own text", error_code=4321, error_name="", error_data={"a": 1}
        )
    assert courier._handle_system(command, daemon_request({"msg": "m"})) == ErrorResponse(
        error="own text", error_code=4321, error_name="", error_data={"a": 1}
    )


def test_a_command_error_without_a_name_answers_with_its_codes_name(courier, host):
    host["execute_feedback"].error = TideLoomCLIError(
        "locked", error_code=CLIErrorCode.BROWSER_LIFECYCLE_LOCK_TIMEOUT
    )
    answer = courier._handle_system("feedback", daemon_request({"msg": "m"}))
    assert answer.error_name == "BROWSER_LIFECYCLE_LOCK_TIMEOUT"


def test_a_report_log_import_failure_is_an_execution_failure(courier, monkeypatch):
    monkeypatch.setitem(sys.modules, SYSTEM_MODULE, types.ModuleType(SYSTEM_MODULE))
    answer = courier._handle_system("report-log", daemon_request())
    assert answer.error_code == CLIErrorCode.COMMAND_EXECUTION_FAILED
    assert answer.error.startswith("cannot import name 'execute_report_log_async'")


def test_a_command_outside_the_three_is_unsupported(courier, host):
    assert courier._handle_system("status", daemon_request()) == response(
        "Unknown system command: status", CLIErrorCode.COMMAND_UNSUPPORTED
    )
    assert not any(fake.calls for fake in host.values())


# Against the stand-in server, through the dispatcher.


def forward(courier, env, command, params=None):
    return courier.handle_forwarded_command(command, daemon_request(params, env))


def test_feedback_reaches_the_server(courier, keyed_server, client_env):
    result = forward(courier, client_env, "feedback", {"msg": "  works well  "})
    assert result.submitted and result.feedback_id.startswith("fb-")
    assert keyed_server.cli_services.feedback == ["works well"]
    keyed_server.set_answer("feedback", Answer.fail(503, "busy"))
    assert forward(courier, client_env, "feedback", {"msg": "again"}) == response(
        "Failed to submit feedback: POST /v2/feedback: HTTP 503: busy",
        CLIErrorCode.FEEDBACK_SUBMIT_FAILED,
    )


async def test_report_log_is_handed_back_unawaited_and_uploads_without_the_overlay(
    courier, keyed_server, client_env, client_home, monkeypatch
):
    logs = client_home / "logs"
    logs.mkdir(parents=True)
    (logs / "daemon.log").write_text("line one\nline two\n")
    (logs / "notes.txt").write_text("not a log")
    monkeypatch.delenv("TIDE_LOOM_SERVER_URL", raising=False)
    awaitable = forward(courier, client_env, "report-log")
    assert inspect.isawaitable(awaitable)
    assert keyed_server.cli_services.reports == []
    assert "TIDE_LOOM_SERVER_URL" not in os.environ
    result = await awaitable
    assert (result.files, result.bytes_sent) == (["daemon.log"], len("line one\nline two\n"))
    assert keyed_server.cli_services.reports == [
        [{"name": "daemon.log", "content": "line one\nline two\n"}]
    ]


async def test_report_log_failure_surfaces_where_it_is_awaited(
    courier, keyed_server, client_env, client_home
):
    (client_home / "logs").mkdir(parents=True)
    (client_home / "logs" / "a.log").write_text("x")
    keyed_server.set_answer("report_log", Answer.fail(500, "disk full"))
    awaitable = forward(courier, client_env, "report-log")
    with pytest.raises(CliServiceError, match="HTTP 500: disk full"):
        await awaitable


def test_report_log_without_a_server_fails_at_once(courier, client_env):
    env = {k: v for k, v in client_env.items() if k != "TIDE_LOOM_SERVER_URL"}
    answer = forward(courier, env, "report-log")
    assert answer == response(
        "Failed to upload logs: The tide-loom server address is not configured; "
        "set TIDE_LOOM_SERVER_URL.",
        CLIErrorCode.REPORT_LOG_FAILED,
    )


def test_get_skills(courier, keyed_server, client_env):
    index = forward(courier, client_env, "get-skills")
    assert (index.topic, [s.name for s in index.skills]) == ("", ["index"])
    browser = forward(courier, client_env, "get-skills", {"topic": "browser", "skill_version": "3"})
    assert (browser.topic, browser.skill_version, browser.skills[0].name) == (
        "browser",
        "3",
        "open",
    )
    missing = forward(courier, client_env, "get-skills", {"topic": "weather"})
    assert missing.error_code == CLIErrorCode.GUIDE_CATALOG_UNAVAILABLE
    assert missing.error.endswith("no skills for the topic 'weather'")
