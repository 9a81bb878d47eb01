"""The ``tide-loom`` command line: global options and the command groups."""

from __future__ import annotations

import logging
import time

import typer

from tide_loom_cli.commands.boundary import guard_command
from tide_loom_cli.commands.coercion import CommandGroup
from tide_loom_cli.commands.mount import load_fleet_module, mount_fleet_commands
from tide_loom_cli.commands.session import session_close
from tide_loom_cli.enums import OutputFormat

_MISSING_COMMANDS = "The browser commands are not part of this build."

# Plain help: rendering it through rich would cost more than the whole command line's start.
# Help lines use the terminal's full width, as rich's would. Options left out are not checked.
_GROUP_SETTINGS = {
    "cls": CommandGroup,
    "rich_markup_mode": None,
    "context_settings": {"max_content_width": 1000},
}


class _ConsoleFormatter(logging.Formatter):
    """One line per record, the error's own message at its end; the traceback only under
    --verbose (a user reads the line, a developer asks for the rest)."""

    def __init__(self) -> None:
        super().__init__("%(levelname)s %(name)s: %(message)s")
        self.verbose = False

    def format(self, record: logging.LogRecord) -> str:
        if self.verbose or not (record.exc_info or record.stack_info):
            return super().format(record)
        record.message = record.getMessage()
        line = self.formatMessage(record)
        error = record.exc_info[1] if record.exc_info else None
        if error is not None:
            reason = (str(error).strip().splitlines() or [type(error).__name__])[0]
            line += f": {reason}"
        return line


def _configure_logging(verbose: bool) -> None:
    root = logging.getLogger()
    if not root.handlers:
        handler = logging.StreamHandler()
        handler.setFormatter(_ConsoleFormatter())
        root.addHandler(handler)
    for handler in root.handlers:
        if isinstance(handler.formatter, _ConsoleFormatter):
            handler.formatter.verbose = verbose
    root.setLevel(logging.DEBUG if verbose else logging.WARNING)


def _global_options(
    ctx: typer.Context,
    session: str = typer.Option(
        "", "--session", help="Session name: the browser session a command works in."
    ),
    output_format: OutputFormat = typer.Option(  # noqa: B008 (Typer's declaration style)
        OutputFormat.JSON, "--format", help="Output format.", case_sensitive=False
    ),
    no_auto_dialog: bool = typer.Option(
        False, "--no-auto-dialog", help="Do not answer browser dialogs automatically."
    ),
    verbose: bool = typer.Option(False, "--verbose", help="Log debug messages to stderr."),
) -> None:
    """tide-loom: create, open and manage automated browsers."""
    _configure_logging(verbose)
    ctx.obj = {
        "session": session,
        "format": output_format,
        "auto_dialog": not no_auto_dialog,
        "started_at_ms": round(time.time() * 1000),
        "perf_start": time.perf_counter(),
    }


def _browser_group(ctx: typer.Context) -> None:
    # An open in a session may need the session's server: its process loads while the open
    # gets ready, and ends with the command when the open did not need it.
    session = (ctx.obj or {}).get("session")
    if ctx.invoked_subcommand == "open" and session:
        from tide_loom_cli.session.launcher import browser_server_prestarted

        ctx.with_resource(browser_server_prestarted(session))


def create_app() -> typer.Typer:
    app = typer.Typer(
        name="tide-loom",
        no_args_is_help=True,
        add_completion=False,
        pretty_exceptions_show_locals=False,  # locals may hold API keys
        **_GROUP_SETTINGS,
    )
    app.callback()(_global_options)
    fleet = load_fleet_module()
    epilog = None if fleet is not None else _MISSING_COMMANDS
    groups = {
        "browser": typer.Typer(
            no_args_is_help=True, help="Create, list, open and manage browsers.", **_GROUP_SETTINGS
        ),
        "proxy": typer.Typer(
            no_args_is_help=True, help="Proxy settings of stealth browsers.", **_GROUP_SETTINGS
        ),
    }
    groups["browser"].callback()(_browser_group)
    for name, group in groups.items():
        group.info.epilog = epilog
        app.add_typer(group, name=name)
    if fleet is not None:
        mount_fleet_commands(groups, fleet)
    sessions = typer.Typer(no_args_is_help=True, help="End browser sessions.", **_GROUP_SETTINGS)
    sessions.command("close")(guard_command(session_close, "session close"))
    app.add_typer(sessions, name="session")
    return app
