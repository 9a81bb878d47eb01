"""The command runtime: run a body, map its failure, write the response, report the exit code."""

from __future__ import annotations

import json
import logging
import sys

import pytest
from tide_loom_cli.error_codes import CLIErrorCode
from tide_loom_cli.errors import CLIAuthRequiredError, TideLoomCLIError
from tide_loom_cli.models import BrowserDeleteResult, ErrorResponse
from tide_loom_cli.runtime import CommandInvocation, CommandRuntime
from tide_loom_kernel.domain.error_codes import ErrorCode


def _invocation(output_format="json"):
    return CommandInvocation(
        command="browser_delete",
        command_path=["browser_delete"],
        argv=["tide-loom"],
        session="",
        output_format=output_format,
        started_at_ms=1,
        perf_start=0.0,
    )


def _run(body, mapper=None, output_format="json"):
    return CommandRuntime().run_model_command(
        _invocation(output_format), body, exception_mapper=mapper
    )


def _raise(exc):
    def body():
        raise exc

    return body


def test_success_is_written_with_exit_code_zero(capsys):
    result = _run(lambda: BrowserDeleteResult(id="b1", name="n"))
    assert result.exit_code == 0
    assert json.loads(capsys.readouterr().out) == {"id": "b1", "name": "n"}


def test_error_response_from_the_body_fails_the_run(capsys):
    result = _run(lambda: ErrorResponse(error="x", error_code=1, error_name="X"))
    assert result.exit_code == 1


@pytest.mark.parametrize(
    "exc, code, name",
    [
        (CLIAuthRequiredError("no key"), CLIErrorCode.CLI_AUTH_REQUIRED, "CLI_AUTH_REQUIRED"),
        (TideLoomCLIError("refused", error_code=ErrorCode.SERVER_UNAUTHORIZED, error_name="N"),
         2004, "N"),
        (RuntimeError("boom"), CLIErrorCode.COMMAND_EXECUTION_FAILED, "COMMAND_EXECUTION_FAILED"),
    ],
)  # fmt: skip
def test_failure_without_a_mapper_is_a_standard_error_response(capsys, exc, code, name):
    result = _run(_raise(exc))
    assert result.exit_code == 1
    assert (result.response.error, result.response.error_code, result.response.error_name) == (
        exc.args[0],
        code,
        name,
    )
    assert json.loads(capsys.readouterr().out)["error_code"] == code


def test_mapper_runs_while_the_exception_is_handled(capsys):
    seen = []

    def mapper(exc):
        seen.append(sys.exc_info()[1] is exc)
        return ErrorResponse(error="mapped", error_code=7, error_name="SEVEN")

    result = _run(_raise(ValueError("v")), mapper)
    assert seen == [True]
    assert (result.exit_code, result.response.error) == (1, "mapped")


def test_failing_mapper_leaves_the_standard_response(capsys, caplog):
    with caplog.at_level(logging.WARNING, logger="tide_loom_cli.runtime"):
        result = _run(_raise(ValueError("original")), _raise(KeyError("mapper bug")))
    assert result.response.error == "original"
    assert "error mapper of command browser_delete failed" in caplog.text


def test_body_returning_something_else_fails_the_run(capsys):
    result = _run(lambda: {"id": "b1"})
    assert result.exit_code == 1
    assert "returned dict" in result.response.error


def test_table_format_is_honoured(capsys):
    _run(lambda: BrowserDeleteResult(id="b1", name="n"), output_format="table")
    assert capsys.readouterr().out.splitlines() == ["id: b1", "name: n"]
