"""Hands session actions (``browser open``) to the command daemon."""

from __future__ import annotations

from typing import Any

from pydantic import BaseModel

from tide_loom_cli.session.actions import Action
from tide_loom_cli.session.open_handoff import carry_action


def run_command(ctx: Any, action: Action, params: BaseModel, *, allow_create: bool = False) -> None:
    """Carry ``action`` with ``params`` to the command daemon of the context's session and
    write its response (see ``session.open_handoff``); ``typer.Exit(1)`` when it failed."""
    carry_action(ctx, action, params, allow_create=allow_create)
