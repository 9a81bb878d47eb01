"""Process helpers keyed by pid."""

from __future__ import annotations

import os
import sys


def pid_exists(pid: int | None) -> bool:
    """Whether a process with this pid is alive (a zombie awaiting its parent counts as dead)."""
    if pid is None or isinstance(pid, bool) or pid <= 0:
        # 0 and negative pids address process groups, never one process.
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True  # it exists but belongs to someone else
    return not _is_zombie(pid)


def _stat_fields(pid: int) -> list[bytes] | None:
    """The fields of ``/proc/<pid>/stat`` from the state on; none where it cannot be read."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as handle:
            stat = handle.read()
    except OSError:
        return None
    # The command name may hold spaces and parentheses; the state follows the last ")".
    return stat.rpartition(b")")[2].split()


def _is_zombie(pid: int) -> bool:
    if not sys.platform.startswith("linux"):
        return False
    fields = _stat_fields(pid)
    return bool(fields) and fields[0] == b"Z"


def process_start_time(pid: int) -> str | None:
    """The running process's start time in clock ticks since boot: with the pid, it names one
    process even after the pid is reused. None when there is no such process, it has ended (a
    zombie waiting for its parent), or it cannot be read."""
    fields = _stat_fields(pid)
    if fields is None or len(fields) <= 19 or fields[0] in (b"Z", b"X"):
        return None
    return fields[19].decode("ascii")


def process_mentions(pid: int | None, *texts: str) -> bool:
    """Whether process ``pid`` is alive and its command line holds one of ``texts``: a check
    that a recorded pid still runs what was recorded, not a process that reused the number.

    Where command lines cannot be read (no /proc), a live process counts as a match.
    """
    if not pid_exists(pid):
        return False
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as handle:
            command_line = handle.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return not os.path.isdir("/proc")
    except OSError:
        return False
    return any(text and text in command_line for text in texts)
