"""The last stop of a command's failure: an error response and exit status 1, no traceback.

Commands that run under the shared runtime report their own failures; this catches what
leaves a command function itself (``browser open`` raises its own errors to the framework).
"""

from __future__ import annotations

import functools
import logging
from collections.abc import Callable
from typing import Any

import typer

from tide_loom_cli.errors import TideLoomCLIError
from tide_loom_cli.output import CommandOutputWriter
from tide_loom_cli.runtime import error_response_for

logger = logging.getLogger(__name__)

# Typer's own ways of ending a command (exit, abort, usage errors) pass through untouched. Their
# base is TyperException from Typer 0.26 on, Click's ClickException before; either is a base of
# Typer's public BadParameter.
_TYPER_ERROR = getattr(typer, "TyperException", None) or next(
    c for c in typer.BadParameter.__mro__ if c.__name__ == "ClickException"
)
_FRAMEWORK_EXCEPTIONS = (typer.Exit, typer.Abort, _TYPER_ERROR)


def _output_format(args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
    ctx = kwargs.get("ctx", args[0] if args else None)
    obj = getattr(ctx, "obj", None)
    return obj.get("format") if isinstance(obj, dict) else None


def guard_command(function: Callable[..., Any], command_name: str) -> Callable[..., Any]:
    """``function`` with its failures written as error responses.

    ``functools.wraps`` keeps what Typer reads: the signature and annotations come from the
    wrapped function and resolve in its module.
    """

    @functools.wraps(function)
    def command(*args: Any, **kwargs: Any) -> Any:
        try:
            return function(*args, **kwargs)
        except _FRAMEWORK_EXCEPTIONS:
            raise
        except Exception as exc:
            if not isinstance(exc, TideLoomCLIError):
                logger.warning("Command %s failed", command_name, exc_info=True)
            response = error_response_for(exc)
            try:
                writer = CommandOutputWriter(output_format=_output_format(args, kwargs))
            except ValueError:
                writer = CommandOutputWriter()
            writer.write_response(response)
            raise typer.Exit(1) from None

    return command
