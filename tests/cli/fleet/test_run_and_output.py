"""The command runner `_run_and_output`: what a command body returns or raises becomes the
command's response and exit status. The outcomes run through the real command line (global
options, runtime, output writer); the runner's own reading of the context, its inner functions
and the exit it raises are checked against a recording runtime."""

from __future__ import annotations

import json
import sys
from types import SimpleNamespace

import pytest
import typer
from support.console_script import run_console_script
from tide_loom_cli import conf
from tide_loom_cli.app import create_app
from tide_loom_cli.enums import OutputFormat
from tide_loom_cli.error_codes import CLIErrorCode
from tide_loom_cli.errors import CLIAuthRequiredError, TideLoomCLIError
from tide_loom_cli.models import BrowserDeleteResult, BrowserUpdateResult, CliResponse
from tide_loom_cli.output import CommandOutputWriter
from tide_loom_cli.registry import RegistryBrowserNotFoundError
from tide_loom_kernel.domain.error_codes import ErrorCode as KernelErrorCode
from typer.testing import CliRunner

LOGGER = "tide_loom_cli.commands.fleet"
ACTION = "browser_list"


@pytest.fixture
def run_body(fleet, monkeypatch):
    """`run_body(body, *global_options)` runs `tide-loom [options] browser list` whose command
    hands `body` to the module's runner, as every command of the group does."""

    def run(body, *options: str):
        def browser_list(ctx: typer.Context) -> None:
            fleet._run_and_output(ctx, ACTION, body)

        monkeypatch.setattr(fleet, "browser_list", browser_list)
        return CliRunner().invoke(create_app(), [*options, "browser", "list"])

    return run


def returning(result):
    return lambda: result


def raising(error):
    def body():
        raise error

    return body


@pytest.fixture
def records(log_records):
    return log_records(LOGGER)


# --- outcomes ---------------------------------------------------------------------------------


def test_result_is_the_response(run_body, records):
    result = run_body(returning(BrowserDeleteResult(id="b1", name="one")))
    assert result.exit_code == 0, result.output
    assert json.loads(result.stdout) == {"id": "b1", "name": "one"}
    assert result.stderr == "" and records() == []


@pytest.mark.parametrize(
    "options, warning, written",
    [
        ([], "Restart to apply the proxy.", True),
        (["--format", "json"], "Restart to apply the proxy.", True),
        (["--format", "table"], "Restart to apply the proxy.", False),
        ([], "", False),
        ([], None, False),
    ],
)
def test_warning_is_written_in_json_mode_only(run_body, options, warning, written):
    body = returning(BrowserUpdateResult(id="b1", name="one", warning=warning))
    result = run_body(body, *options)
    assert result.exit_code == 0, result.output
    assert result.stderr == (json.dumps({"warning": warning}) + "\n" if written else "")
    if "table" not in options:
        assert json.loads(result.stdout)["warning"] == warning  # the result keeps it


def test_warning_comes_out_before_the_response(run_body, monkeypatch):
    written = []
    for method in ("write_warning", "write_response"):
        original = getattr(CommandOutputWriter, method)

        def record(self, value, _original=original, _method=method):
            written.append(_method)
            return _original(self, value)

        monkeypatch.setattr(CommandOutputWriter, method, record)
    run_body(returning(BrowserUpdateResult(id="b1", name="one", warning="restart")))
    assert written == ["write_warning", "write_response"]


def _reworded(message: str) -> str:
    return conf.format_unauthorized_error(message, command=ACTION)


_FAILED = CLIErrorCode.COMMAND_EXECUTION_FAILED


@pytest.mark.parametrize(
    "error, response, logged",
    [
        (RegistryBrowserNotFoundError("Browser b1 was not found."),
         {"error": "Browser b1 was not found.", "error_code": 7002,
          "error_name": "REGISTRY_BROWSER_NOT_FOUND", "error_data": None}, False),
        (TideLoomCLIError("The server refused it.", error_code=KernelErrorCode.DOWNLOAD_FAILED,
                          error_name="", error_data={"status": 409}),
         {"error": "The server refused it.", "error_code": int(KernelErrorCode.DOWNLOAD_FAILED),
          "error_name": "DOWNLOAD_FAILED", "error_data": {"status": 409}}, False),
        (TideLoomCLIError("Limit reached.", error_code=CLIErrorCode.REGISTRY_SYNC_FAILED,
                          error_name="STEALTH_LIMIT"),
         {"error": "Limit reached.", "error_code": 7010, "error_name": "STEALTH_LIMIT",
          "error_data": None}, False),
        (CLIAuthRequiredError("HTTP 401 Unauthorized", error_data=[1]),
         {"error": _reworded("HTTP 401 Unauthorized"), "error_code": 5002,
          "error_name": "CLI_AUTH_REQUIRED", "error_data": [1]}, False),
        (RuntimeError("disk on fire"),
         {"error": "disk on fire", "error_code": int(_FAILED),
          "error_name": "COMMAND_EXECUTION_FAILED", "error_data": None}, True),
        (RuntimeError("invalid api key"),
         {"error": _reworded("invalid api key"), "error_code": int(_FAILED),
          "error_name": "COMMAND_EXECUTION_FAILED", "error_data": None}, False),
    ],
)  # fmt: skip
def test_failure_is_an_error_response_and_exit_status_1(run_body, records, error, response, logged):
    result = run_body(raising(error))
    assert result.exit_code == 1
    assert json.loads(result.stdout) == response
    if not logged:
        assert records() == []
        return
    [record] = records()
    assert (record.levelname, record.msg) == ("WARNING", "Command %s failed")
    assert record.args == (ACTION,)
    assert record.exc_info[1] is error


def test_table_mode_reports_the_error_on_stderr(run_body):
    result = run_body(raising(RegistryBrowserNotFoundError("Browser b1 was not found.")),
                      "--format", "table")  # fmt: skip
    assert result.exit_code == 1 and result.stdout == ""
    assert result.stderr == "Error: Browser b1 was not found. [REGISTRY_BROWSER_NOT_FOUND]\n"


def test_rewording_that_fails_is_a_failure_of_the_command(run_body, monkeypatch):
    """The configuration module is looked up at each rewording; without it, the command's own
    error fails `_execute`, the mapper fails alike, and the runtime answers for both."""
    monkeypatch.delattr(conf, "is_unauthorized_error")
    result = run_body(raising(RegistryBrowserNotFoundError("Browser b1 was not found.")))
    assert result.exit_code == 1
    response = json.loads(result.stdout)
    assert response["error_name"] == "COMMAND_EXECUTION_FAILED"
    assert "cannot import name 'is_unauthorized_error'" in response["error"]


# --- the runner against a recording runtime ------------------------------------------------------


class RecordingRuntime:
    """Stands in for CommandRuntime: keeps what the runner hands over, reports `exit_code`."""

    runs: list[SimpleNamespace] = []
    exit_code = 0

    def run_model_command(self, invocation, fn, *, exception_mapper):
        self.runs.append(SimpleNamespace(invocation=invocation, fn=fn, mapper=exception_mapper))
        return SimpleNamespace(exit_code=self.exit_code)


@pytest.fixture
def runtime(fleet, monkeypatch):
    monkeypatch.setattr(RecordingRuntime, "runs", [])
    monkeypatch.setattr(fleet, "CommandRuntime", RecordingRuntime)
    return RecordingRuntime


class Clock:
    """The module's `time`: fixed readings, counted."""

    def __init__(self):
        self.reads = []

    def time(self):
        self.reads.append("time")
        return 0.0025  # 2.5 ms: rounds half to even

    def perf_counter(self):
        self.reads.append("perf_counter")
        return 7.25


@pytest.fixture
def clock(fleet, monkeypatch):
    clock = Clock()
    monkeypatch.setattr(fleet, "time", clock)
    return clock


def _invocation(fleet, runtime, obj, body=None):
    fleet._run_and_output(SimpleNamespace(obj=obj), ACTION, body or returning(None))
    [run] = runtime.runs
    return vars(run.invocation)


def test_invocation_from_an_empty_context(fleet, runtime, clock):
    invocation = _invocation(fleet, runtime, {})
    argv = invocation.pop("argv")
    assert argv == sys.argv and argv is not sys.argv
    assert invocation == {
        "command": ACTION,
        "command_path": [ACTION],
        "session": "",
        "output_format": OutputFormat.JSON,
        "started_at_ms": 2,
        "perf_start": 7.25,
    }
    assert type(invocation["started_at_ms"]) is int


@pytest.mark.parametrize(
    "obj, expected, reads",
    [
        ({"started_at_ms": 0, "perf_start": 0}, (2, 7.25), ["time", "perf_counter"]),
        ({"started_at_ms": None, "perf_start": None}, (2, 7.25), ["time", "perf_counter"]),
        ({"started_at_ms": 1234, "perf_start": 0.5}, (1234, 0.5), []),
        ({"started_at_ms": -1, "perf_start": 0}, (-1, 7.25), ["perf_counter"]),
    ],
)
def test_stored_start_times_are_used_unless_false(fleet, runtime, clock, obj, expected, reads):
    invocation = _invocation(fleet, runtime, {"session": "work", **obj})
    assert (invocation["started_at_ms"], invocation["perf_start"]) == expected
    assert clock.reads == reads
    assert invocation["session"] == "work"


@pytest.mark.parametrize("stored", [None, "table", OutputFormat.TABLE, "no such format"])
def test_format_is_passed_on_unconverted(fleet, runtime, stored):
    invocation = _invocation(fleet, runtime, {"format": stored})
    assert invocation["output_format"] is stored
    [run] = runtime.runs
    assert run.fn() is None  # without a warning, nothing examines the format


def test_inner_functions_are_made_anew_for_each_run(fleet, runtime):
    for _ in range(2):
        fleet._run_and_output(SimpleNamespace(obj={}), ACTION, returning(None))
    first, second = runtime.runs
    assert first.fn.__qualname__ == "_run_and_output.<locals>._execute"
    assert first.mapper.__qualname__ == "_run_and_output.<locals>._generic_exception_response"
    assert first.fn is not second.fn and first.mapper is not second.mapper


def test_other_failures_of_the_body_reach_the_runtime_unchanged(fleet, runtime):
    unexpected = KeyError("boom")
    fleet._run_and_output(SimpleNamespace(obj={}), ACTION, raising(unexpected))
    with pytest.raises(KeyError) as raised:
        runtime.runs[0].fn()
    assert raised.value is unexpected


def test_writing_the_warning_fails_like_the_body(fleet, runtime):
    """A warning makes the runner convert the format; a format it refuses fails `_execute`."""
    warned = BrowserUpdateResult(id="b1", name="one", warning="restart")
    fleet._run_and_output(SimpleNamespace(obj={"format": "xml"}), ACTION, returning(warned))
    with pytest.raises(ValueError, match="'xml' is not a valid OutputFormat"):
        runtime.runs[0].fn()


@pytest.mark.parametrize("exit_code", [1, 2, -1])
def test_failed_run_ends_the_command_with_status_1(fleet, runtime, monkeypatch, exit_code):
    monkeypatch.setattr(runtime, "exit_code", exit_code)
    with pytest.raises(typer.Exit) as raised:
        fleet._run_and_output(SimpleNamespace(obj={}), ACTION, returning(None))
    assert raised.value.exit_code == 1
    assert raised.value.__cause__ is None and raised.value.__suppress_context__


def test_successful_run_returns_nothing(fleet, runtime):
    assert fleet._run_and_output(SimpleNamespace(obj={}), ACTION, returning(None)) is None


def test_failures_around_the_runtime_call_propagate_unchanged(fleet, runtime, monkeypatch):
    with pytest.raises(AttributeError):
        fleet._run_and_output(SimpleNamespace(obj=None), ACTION, returning(None))
    assert runtime.runs == []

    refused = LookupError("runtime refused")

    def refuse(self, invocation, fn, *, exception_mapper):
        raise refused

    monkeypatch.setattr(runtime, "run_model_command", refuse)
    with pytest.raises(LookupError) as raised:
        fleet._run_and_output(SimpleNamespace(obj={}), ACTION, returning(None))
    assert raised.value is refused


def test_result_without_a_warning_attribute_is_returned_as_is(fleet, runtime):
    result = CliResponse()
    fleet._run_and_output(SimpleNamespace(obj={"format": "xml"}), ACTION, returning(result))
    assert runtime.runs[0].fn() is result


# --- in a terminal -----------------------------------------------------------------------------


def test_an_unexpected_failure_is_one_line_and_its_traceback_is_for_verbose(fleet, tide_loom_home):
    fleet._get_registry()
    (tide_loom_home / "sessions").write_text("not the folder of the session records")
    quiet = run_console_script("browser", "list")
    assert quiet.exit_code == 1
    assert quiet.answer["error_name"] == "COMMAND_EXECUTION_FAILED"
    assert quiet.stderr.splitlines() == [
        f"WARNING {LOGGER}: Command browser_list failed: {quiet.answer['error']} (run it again "
        "with --verbose to see where)"
    ]
    verbose = run_console_script("--verbose", "browser", "list")
    assert verbose.answer == quiet.answer
    assert f"WARNING {LOGGER}: Command browser_list failed\nTraceback" in verbose.stderr
