"""Whether a browser is in use: its live state, the sessions that hold it, and the operations
lock that keeps two commands from changing one browser at once.

The live state comes from the session leases (``leases``): a browser is running (or starting)
while a session's lease names it and the lease's process is alive.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

from tide_loom_cli.browser_liveness.leases import (
    SessionLease,
    clear_session,
    live_leases,
    record_session_browser,
)
from tide_loom_cli.browser_liveness.ops_lock import (
    acquire_ops_lock,
    acquire_ops_lock_now,
    acquire_ops_lock_past_brief_holds,
    require_ops_locks,
)
from tide_loom_cli.enums import BrowserState
from tide_loom_cli.registry.errors import RegistryBrowserRunningError
from tide_loom_cli.session.names import close_command

__all__ = [
    "acquire_ops_lock",
    "acquire_ops_lock_now",
    "acquire_ops_lock_past_brief_holds",
    "clear_session",
    "enrich_browsers_with_live_state_sync",
    "get_browser_live_state_sync",
    "list_sessions_by_browser_sync",
    "record_session_browser",
    "require_ops_locks",
    "validate_browser_idle_sync",
]

# A running lease outranks a starting one when several sessions name one browser.
_PRECEDENCE = (BrowserState.RUNNING, BrowserState.STARTING)


def _state_of(browser_id: str, leases: list[SessionLease]) -> tuple[BrowserState, str | None]:
    held = [lease for lease in leases if lease.browser_id == str(browser_id)]
    for state in _PRECEDENCE:
        for lease in held:
            if lease.state == state:
                return state, lease.session_name
    return BrowserState.STOPPED, None


def get_browser_live_state_sync(browser_id: str) -> tuple[BrowserState, str | None]:
    """(live state, name of the session that holds the browser, or none)."""
    return _state_of(browser_id, live_leases())


def enrich_browsers_with_live_state_sync(
    browsers: Iterable[Any],
) -> list[tuple[Any, BrowserState, str | None]]:
    """Each browser record (anything with an ``id``) with its live state and session name."""
    leases = live_leases()
    if not leases:  # the common case: a long listing need not look for leases of each browser
        return [(browser, BrowserState.STOPPED, None) for browser in browsers]
    return [(browser, *_state_of(browser.id, leases)) for browser in browsers]


def list_sessions_by_browser_sync() -> dict[str, list[str]]:
    """Browser id to the names of the live sessions that hold it, in name order."""
    sessions: dict[str, list[str]] = {}
    for lease in live_leases():
        sessions.setdefault(lease.browser_id, []).append(lease.session_name)
    return sessions


def validate_browser_idle_sync(browser_id: str, name: str | None = None) -> None:
    """Return when no live session holds the browser; else ``RegistryBrowserRunningError``."""
    state, session_name = get_browser_live_state_sync(browser_id)
    if state == BrowserState.STOPPED:
        return
    label = f'"{name}" (id={browser_id})' if name else f'"{browser_id}"'
    raise RegistryBrowserRunningError(
        f'Browser {label} is {state.value} in session "{session_name}". Close that session, '
        f"then run the command again. To close it: {close_command(session_name or '')}"
    )
