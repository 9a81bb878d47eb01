"""The shared command runtime: runs one command body, maps its failure, writes its response."""

from __future__ import annotations

import logging
import time
from collections.abc import Callable
from dataclasses import dataclass

from tide_loom_cli.enums import OutputFormat
from tide_loom_cli.error_codes import CLIErrorCode, cli_error_name
from tide_loom_cli.errors import TideLoomCLIError
from tide_loom_cli.models import CliResponse, ErrorResponse
from tide_loom_cli.output import CommandOutputWriter

logger = logging.getLogger(__name__)

ExceptionMapper = Callable[[Exception], CliResponse]


@dataclass(frozen=True, kw_only=True)
class CommandInvocation:
    """One run of a command, as the command line gave it."""

    command: str
    command_path: list[str]
    argv: list[str]
    session: str
    output_format: OutputFormat | str | None
    started_at_ms: int
    perf_start: float


@dataclass(frozen=True)
class CommandRunResult:
    exit_code: int
    response: CliResponse


def error_response_for(exc: Exception) -> ErrorResponse:
    """The response for a failure no mapper took care of."""
    if isinstance(exc, TideLoomCLIError):
        return ErrorResponse(
            error=exc.message,
            error_code=exc.error_code,
            error_name=exc.error_name or cli_error_name(exc.error_code),
            error_data=exc.error_data,
        )
    code = CLIErrorCode.COMMAND_EXECUTION_FAILED
    return ErrorResponse(
        error=str(exc) or type(exc).__name__, error_code=code, error_name=code.name
    )


class CommandRuntime:
    def run_model_command(
        self,
        invocation: CommandInvocation,
        fn: Callable[[], CliResponse],
        *,
        exception_mapper: ExceptionMapper | None = None,
    ) -> CommandRunResult:
        """Run ``fn``, write its response in the invocation's format and report the exit code.

        An exception from ``fn`` goes to ``exception_mapper`` (called while the exception is
        being handled, so it can log it with its traceback); a failing mapper, or none, leaves
        the standard error response. A body that returns something other than a response is a
        failed command too.
        """
        try:
            response = fn()
        except Exception as exc:
            response = self._mapped(invocation, exc, exception_mapper)
        if not isinstance(response, CliResponse):
            response = error_response_for(
                TypeError(f"command {invocation.command} returned {type(response).__name__}")
            )
        CommandOutputWriter(output_format=invocation.output_format).write_response(response)
        exit_code = 1 if isinstance(response, ErrorResponse) else 0
        logger.debug(
            "Command %s finished with exit code %d in %.1f ms",
            invocation.command,
            exit_code,
            (time.perf_counter() - invocation.perf_start) * 1000.0,
        )
        return CommandRunResult(exit_code, response)

    @staticmethod
    def _mapped(
        invocation: CommandInvocation, exc: Exception, mapper: ExceptionMapper | None
    ) -> CliResponse:
        if mapper is not None:
            try:
                return mapper(exc)
            except Exception:
                logger.warning(
                    "The error mapper of command %s failed", invocation.command, exc_info=True
                )
        return error_response_for(exc)
