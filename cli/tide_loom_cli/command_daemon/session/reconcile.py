"""Setting a session's state straight after an open failed.

An open that failed may leave its row pending (it failed before its failure was recorded, or
was cancelled) and a runtime record that names a browser or a session server that is gone. The
daemon reconciles both, so the next open neither waits on a ghost nor routes to a dead browser;
the record without waiting for its lock, so an open waits for that lock once in all.
"""

from __future__ import annotations

import asyncio
from dataclasses import dataclass

from tide_loom_cli.command_daemon.session import state_store
from tide_loom_cli.command_daemon.session.queries import runtime_server_stopped
from tide_loom_cli.command_daemon.session.registry import SessionRegistry
from tide_loom_cli.command_daemon.session.state_store import BrowserRuntimeRecord
from tide_loom_cli.enums import BrowserState

UNFINISHED_OPEN_ERROR = "The open did not finish; it was marked failed after a later failure."


@dataclass(frozen=True, slots=True)
class ReconcileOutcome:
    failed_opens: int
    runtime_stopped: bool


def _stopped_if_gone(
    record: BrowserRuntimeRecord | None, session_name: str
) -> BrowserRuntimeRecord | None:
    if record is None or record.browser_state == BrowserState.STOPPED:
        return record
    if not runtime_server_stopped(record) and (
        # A live server settles its own start, and another session's record is that session's:
        # a failed open here knows nothing of either.
        record.browser_state == BrowserState.STARTING
        or record.session_name != session_name
        or state_store.runtime_is_routable(record)
    ):
        return record
    return record.model_copy(update={"browser_state": BrowserState.STOPPED.value})


def reconcile_failed_open_sync(*, session_name: str, browser_key: str) -> ReconcileOutcome:
    failed = SessionRegistry().fail_pending_opens(
        session_name=session_name, browser_key=browser_key, error=UNFINISHED_OPEN_ERROR
    )
    stopped = False

    def stop_if_gone(record: BrowserRuntimeRecord | None) -> BrowserRuntimeRecord | None:
        # Decided under the record's lock: a new browser may have replaced the failed one.
        nonlocal stopped
        changed = _stopped_if_gone(record, session_name)
        stopped = changed is not record
        return changed

    if browser_key:
        # Only while the record's lock is free: the open has had its one wait for it (in its
        # server), and a holder still there writes the record or is the process that open was
        # refused over. A record left as it is misleads nobody: its readers tell a gone server
        # or browser by themselves.
        state_store.update_browser_runtime_record_if_free(browser_key, stop_if_gone)
    return ReconcileOutcome(failed_opens=len(failed), runtime_stopped=stopped)


async def reconcile_failed_open(*, session_name: str, browser_key: str) -> ReconcileOutcome:
    """Mark failed the opens left pending for the key in the session, and mark the key's runtime
    stopped when its session server is gone, or when its browser is gone while the session's own
    server runs it. Either name may be empty.

    Runs in a worker thread: it reads and writes files.
    """
    return await asyncio.to_thread(
        reconcile_failed_open_sync, session_name=session_name, browser_key=browser_key
    )
