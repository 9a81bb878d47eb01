"""Hands session actions (``browser open``) to the command daemon's handler, and the helpers
the daemon's open handler uses: the browser key of an open and the normalising of a session
server's answer."""

from __future__ import annotations

import asyncio
import importlib
import logging
import os
from collections.abc import Awaitable, Callable
from typing import TYPE_CHECKING, Any

import typer
from pydantic import BaseModel, ValidationError

from tide_loom_cli.enums import OutputFormat
from tide_loom_cli.error_codes import CLIErrorCode, cli_error_name
from tide_loom_cli.errors import SessionCommunicationError
from tide_loom_cli.models import CliResponse, ErrorResponse
from tide_loom_cli.output import CommandOutputWriter
from tide_loom_cli.session.actions import Action
from tide_loom_cli.session.actions.portal import OpenParams
from tide_loom_cli.session.browser_keys import open_browser_key
from tide_loom_cli.session.errors import SessionNotFoundError
from tide_loom_cli.session.names import usable_session_name

if TYPE_CHECKING:
    from tide_loom_cli.command_daemon.requests import DaemonRequest

logger = logging.getLogger(__name__)

OPEN_HANDLER_MODULE = "tide_loom_cli.command_daemon.portal"

OpenHandler = Callable[["DaemonRequest"], Awaitable[CliResponse]]


def _load_open_handler() -> OpenHandler | None:
    """The daemon's ``open_browser``, or none when this build does not contain its module.

    A module that is present but fails to load is an error, not an absent module.
    """
    try:
        module = importlib.import_module(OPEN_HANDLER_MODULE)
    except ModuleNotFoundError as exc:
        if exc.name == OPEN_HANDLER_MODULE:
            return None
        raise
    return module.open_browser


def _global_options(ctx: Any) -> dict[str, Any]:
    obj = getattr(ctx, "obj", None)
    return obj if isinstance(obj, dict) else {}


def run_command(ctx: Any, action: Action, params: BaseModel, *, allow_create: bool = False) -> None:
    """Carry ``action`` with ``params`` to the command daemon's handler and write its answer.

    ``browser open`` goes to the daemon's open handler, run in this process; a failed open ends
    the command with exit status 1. Without ``allow_create`` the session must already have a
    browser server. When this build lacks the open handler, the request is saved and a session
    communication error says where.
    """
    # The daemon's request and session modules are loaded by the one command that hands an
    # action over, not by every start of the command line.
    from tide_loom_cli.command_daemon.requests import open_request, save_unhandled_request
    from tide_loom_cli.session.launcher import session_server_running

    if action != Action.OPEN or not isinstance(params, OpenParams):
        raise SessionCommunicationError(
            f'The session action "{action}" is not available in this build.'
        )
    options = _global_options(ctx)
    session = str(options.get("session") or "")
    if session:
        usable_session_name(session)  # refused here, before any request carries it
    output_format = OutputFormat(options.get("format") or OutputFormat.JSON)
    request = open_request(
        params,
        session=session,
        output_format=output_format.value,
        auto_dialog=bool(options.get("auto_dialog", True)),
        intent=options.get("intent"),
        environ=os.environ,
    )
    if not allow_create and not session_server_running(session):
        raise SessionNotFoundError(
            f'Session "{session}" has no browser server running, and this command does not '
            "start one. Open a browser in the session first."
        )
    handler = _load_open_handler()
    if handler is None:
        saved = save_unhandled_request(action.value, request)
        raise SessionCommunicationError(
            "The command daemon's open handler is not part of this build, so the open was not "
            f"carried out. The request was saved to {saved}."
        )
    response = asyncio.run(handler(request))
    CommandOutputWriter(output_format=output_format).write_response(response)
    if isinstance(response, ErrorResponse):
        raise typer.Exit(1)


# -- helpers of the daemon's open handler -----------------------------------------------------


# The daemon's open handler takes the key by this name (see ``session.browser_keys``).
_browser_key_from_open_params = open_browser_key


def _normalize_ipc_response(
    resp: Any,
    *,
    action_str: str,
    session: str,
    response_model: type[CliResponse],
    output_format: OutputFormat | str | None = None,
) -> CliResponse:
    """The command's result record for a session server's answer to ``action_str``.

    An answer that is ``ok`` becomes ``response_model`` built from its data; a refusal becomes
    an ``ErrorResponse`` with the server's message and code; an answer whose data does not fit
    the model is a session communication failure. The record is the same in every
    ``output_format``; the writer formats it later. What the server warned the user of is
    logged here, where the command's user reads it.
    """
    for warning in getattr(resp, "warnings", ()):
        logger.warning("%s", warning)
    if getattr(resp, "ok", False):
        try:
            return response_model.model_validate(getattr(resp, "data", None) or {})
        except ValidationError as exc:
            code = CLIErrorCode.SESSION_COMMUNICATION_FAILED
            return ErrorResponse(
                error=(
                    f'The browser server of session "{session}" answered "{action_str}" with '
                    f"data that cannot be read: {exc.error_count()} problem(s), first: "
                    f"{exc.errors()[0]['msg']}."
                ),
                error_code=code,
                error_name=cli_error_name(code),
            )
    error = getattr(resp, "error", None)
    error = error if isinstance(error, dict) else {}
    code = error.get("code")
    if not isinstance(code, int) or isinstance(code, bool):
        code = CLIErrorCode.COMMAND_EXECUTION_FAILED
    return ErrorResponse(
        error=str(
            error.get("message") or f'Session "{session}" could not carry out "{action_str}".'
        ),
        error_code=code,
        error_name=error.get("name") or cli_error_name(code),
        error_data=error.get("data"),
    )
