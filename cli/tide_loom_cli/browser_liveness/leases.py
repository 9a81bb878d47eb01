"""Session leases: which session holds which browser, and the process that keeps it.

One owner-only JSON file per session under ``<root>/sessions/``. Whoever starts a session's
browser records the lease (``record_session_browser``) and clears it when the session ends, the
lease that names it only (``clear_session``); a lease counts only while its process is alive,
the one recorded (its start time and the boot are recorded with its pid), so a crashed session
never keeps a browser busy, even once its pid is reused, in this boot or after a reboot.
"""

from __future__ import annotations

import logging
import os
from dataclasses import dataclass
from pathlib import Path

from tide_loom_kernel.infrastructure.runtime.files import atomic_write_text
from tide_loom_kernel.infrastructure.runtime.process_util import process_start_time, same_process

from tide_loom_cli.conf.paths import root_dir
from tide_loom_cli.enums import BrowserState
from tide_loom_cli.session.boot import in_this_boot, this_boot
from tide_loom_cli.session.names import usable_session_name

logger = logging.getLogger(__name__)

LEASE_SUFFIX = ".json"


@dataclass(frozen=True)
class SessionLease:
    session_name: str
    browser_id: str
    pid: int
    state: BrowserState


def sessions_dir() -> Path:
    return root_dir() / "sessions"


def _lease_path(session_name: str) -> Path:
    return sessions_dir() / f"{usable_session_name(session_name)}{LEASE_SUFFIX}"


def record_session_browser(
    session_name: str, browser_id: str, *, pid: int, state: BrowserState = BrowserState.RUNNING
) -> Path:
    """Record that session ``session_name`` holds browser ``browser_id``, kept alive by process
    ``pid``."""
    import json  # loaded by the runs that meet a lease, not by every listing

    path = _lease_path(session_name)
    lease = {
        "session_name": session_name,
        "browser_id": str(browser_id),
        "pid": int(pid),
        "started": process_start_time(int(pid)),
        "boot_id": this_boot(),
        "state": BrowserState(state).value,
    }
    atomic_write_text(path, json.dumps(lease) + "\n")
    return path


def clear_session(session_name: str, *, pid: int, started: str | None) -> bool:
    """Forget the lease of ``session_name`` that process ``pid``, started at ``started``,
    recorded: a server clears its own lease only, never one another process holds now (another
    server of the name, or one of another root made at this one's path). False when it
    cleared none."""
    import json

    path = _lease_path(session_name)
    try:
        with open(path, "rb") as file:
            data = json.loads(file.read())
            held = os.fstat(file.fileno())
        if not isinstance(data, dict) or (data.get("pid"), data.get("started")) != (pid, started):
            return False
        there = os.stat(path)
        if (there.st_dev, there.st_ino) != (held.st_dev, held.st_ino):
            return False  # replaced since it was read
        path.unlink()
    except FileNotFoundError:
        return False
    except (OSError, ValueError) as exc:
        logger.warning("Leaving the unreadable session lease %s: %s", path, exc)
        return False
    return True


def _read_lease(path: Path) -> SessionLease | None:
    """The lease at ``path`` while its process lives; none otherwise."""
    import json

    try:
        data = json.loads(path.read_text(encoding="utf-8"))
        lease = SessionLease(
            session_name=str(data["session_name"]),
            browser_id=str(data["browser_id"]),
            pid=int(data["pid"]),
            state=BrowserState(data["state"]),
        )
        started = data.get("started")
        boot_id = data.get("boot_id")
    except FileNotFoundError:
        return None  # the session ended while we looked
    except (OSError, ValueError, TypeError, KeyError) as exc:
        logger.warning("Ignoring unreadable session lease %s: %s", path, exc)
        return None
    # A lease without its process's start time cannot tell that process from a later one, nor
    # one of another boot from a process of this one.
    if not in_this_boot(boot_id if isinstance(boot_id, str) else None):
        return None
    return lease if same_process(lease.pid, started if isinstance(started, str) else None) else None


def live_leases() -> list[SessionLease]:
    """The leases whose process is alive, ordered by session name."""
    try:
        paths = sorted(p for p in sessions_dir().iterdir() if p.name.endswith(LEASE_SUFFIX))
    except FileNotFoundError:
        return []
    # Every "*.json" is a lease (a session may be named ".x"); files being written end in ".tmp".
    leases = (_read_lease(path) for path in paths)
    return [lease for lease in leases if lease is not None]
