"""The command lines the session tests run, in process: an open in a session, and where
`browser list` says a browser runs."""

from __future__ import annotations

from support.command_line import CliOutcome, run_cli

URL = "https://example.org/"
# The session the console-script tests open in (see the ``console_sessions`` fixture).
CONSOLE_SESSION = "s"


def open_in(session: str, browser_id: str) -> CliOutcome:
    return run_cli("--session", session, "browser", "open", browser_id, URL)


def listed_state(browser_id: str) -> tuple[str, str | None]:
    """The browser's state and session as `browser list` shows them."""
    [listed] = [b for b in run_cli("browser", "list").answer["browsers"] if b["id"] == browser_id]
    return listed["state"], listed["session_name"]
