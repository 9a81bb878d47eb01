"""Carrying a session action from the command line to the command daemon.

This build runs no daemon process: the open action goes to the daemon's open handler
(``tide_loom_cli.command_daemon.portal``) in this process, as the daemon would receive it, when
the build has that handler. Otherwise, and for any other action, the request is recorded under
the root directory (owner-only, proxy password masked) and the command fails saying so.
"""

from __future__ import annotations

import asyncio
import importlib
import json
import os
import time
import uuid
from pathlib import Path
from types import ModuleType
from typing import Any

import typer
from pydantic import BaseModel
from tide_loom_kernel.infrastructure.runtime.files import atomic_write_text

from tide_loom_cli.conf.paths import root_dir
from tide_loom_cli.errors import SessionCommunicationError
from tide_loom_cli.models import ErrorResponse
from tide_loom_cli.models.browser import proxy_url_for_display
from tide_loom_cli.output import CommandOutputWriter
from tide_loom_cli.session.actions import Action

OPEN_HANDLER_MODULE = "tide_loom_cli.command_daemon.portal"
# The parameters of an open that the daemon reads from the client's request.
_OPEN_COMMAND_PARAMS = ("browser_id", "url", "headed", "allow_restart_chrome")


def _open_handler() -> ModuleType | None:
    """The daemon's open handler, or none when this build does not have it."""
    try:
        return importlib.import_module(OPEN_HANDLER_MODULE)
    except ModuleNotFoundError as exc:
        if exc.name == OPEN_HANDLER_MODULE:
            return None
        raise


def _context_options(ctx: Any) -> dict[str, Any]:
    obj = getattr(ctx, "obj", None)
    return obj if isinstance(obj, dict) else {}


def daemon_request(ctx: Any, params: BaseModel) -> dict[str, Any]:
    """The request the daemon's open handler receives for ``params``."""
    options = _context_options(ctx)
    output_format = options.get("format")
    return {
        "globals": {
            "session": options.get("session", ""),
            "intent": options.get("intent"),
            "format": getattr(output_format, "value", output_format),
            "no_auto_dialog": not options.get("auto_dialog", True),
        },
        "command_params": {key: getattr(params, key) for key in _OPEN_COMMAND_PARAMS},
        "env": dict(os.environ),
    }


def requests_dir() -> Path:
    return root_dir() / "requests"


def record_request(ctx: Any, action: Action, params: BaseModel, *, allow_create: bool) -> Path:
    """Write the request to a new owner-only file; the proxy password never reaches the disk."""
    fields = params.model_dump(mode="json")
    if fields.get("custom_proxy"):
        fields["custom_proxy"] = proxy_url_for_display(fields["custom_proxy"])
    document = {
        "action": Action(action).value,
        "session": _context_options(ctx).get("session", ""),
        "allow_create": allow_create,
        "params": fields,
    }
    name = f"{Action(action).value}-{time.time_ns()}-{uuid.uuid4().hex[:6]}.json"
    path = requests_dir() / name
    atomic_write_text(path, json.dumps(document, indent=2) + "\n")
    return path


def carry_action(ctx: Any, action: Action, params: BaseModel, *, allow_create: bool) -> None:
    """Carry ``action`` out and write its response; ``typer.Exit(1)`` when it failed."""
    handler = _open_handler() if Action(action) == Action.OPEN else None
    if handler is None:
        path = record_request(ctx, action, params, allow_create=allow_create)
        raise SessionCommunicationError(
            f'This build has no command daemon to carry out "{Action(action).value}": the '
            f"request was recorded in {path} and not carried out.",
            error_data={"recorded_request": str(path)},
        )
    response = asyncio.run(handler.open_browser(daemon_request(ctx, params)))
    CommandOutputWriter(output_format=_context_options(ctx).get("format")).write_response(response)
    if isinstance(response, ErrorResponse):
        raise typer.Exit(1)
