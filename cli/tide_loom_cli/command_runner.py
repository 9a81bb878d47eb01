"""Hands session actions (``browser open``) to the command daemon."""

from __future__ import annotations

from typing import Any

from pydantic import BaseModel

from tide_loom_cli.errors import SessionCommunicationError
from tide_loom_cli.session.actions import Action


def run_command(ctx: Any, action: Action, params: BaseModel, *, allow_create: bool = False) -> None:
    """Carry ``action`` with ``params`` to the command daemon of the context's session.

    This build has no command daemon client yet: the action is refused with a session
    communication error, which the command line reports like any other command failure.
    """
    raise SessionCommunicationError(
        f'The command daemon is not available in this build, so the session action "{action}" '
        "cannot be carried out."
    )
