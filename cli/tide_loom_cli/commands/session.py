"""`tide-loom session close NAME`: the one way a user ends a session on this host (a session
with a browser and no idle timeout runs until it is closed)."""

from __future__ import annotations

import asyncio

import typer

from tide_loom_cli.output import CommandOutputWriter


def session_close(
    ctx: typer.Context,
    name: str = typer.Argument(..., help="The session's name, as given to --session."),
) -> None:
    """Close a session: its browser is asked to close (so it saves its profile), then every
    process it started ends, and the session's server stops. A session that is not running is
    left as it is."""
    # Loaded by this command, not by every start of the command line.
    from tide_loom_cli.models.session import SessionCloseResult
    from tide_loom_cli.session.launcher import stop_browser_server
    from tide_loom_cli.session.names import usable_session_name

    obj = ctx.obj if isinstance(ctx.obj, dict) else {}
    closed = asyncio.run(stop_browser_server(usable_session_name(name)))
    CommandOutputWriter(output_format=obj.get("format")).write_response(
        SessionCloseResult(session_name=name, closed=closed)
    )
