"""Which process owns a piece of unfinished registry work, and whether that process still runs.

An owner is the process id together with the process's start time, so a later process that
reuses the id is not taken for the owner.
"""

from __future__ import annotations

import os
from pathlib import Path


def _start_time(pid: int) -> str | None:
    """The running process's start time in clock ticks since boot; none when there is no such
    process, it has ended (a zombie waiting for its parent), or it cannot be read."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text(encoding="ascii", errors="replace")
    except OSError:
        return None
    # The command name in parentheses may hold blanks; the fields after it are plain words.
    fields = stat.rpartition(")")[2].split()
    if len(fields) <= 19 or fields[0] in ("Z", "X"):
        return None
    return fields[19]


def current_owner() -> str:
    return f"{os.getpid()}:{_start_time(os.getpid()) or ''}"


def owner_alive(owner: str) -> bool:
    pid_text, _, started = owner.partition(":")
    try:
        pid = int(pid_text)
    except ValueError:
        return False
    if started:
        return _start_time(pid) == started
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True
