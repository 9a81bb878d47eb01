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


def _is_zombie(pid: int) -> bool:
    if not sys.platform.startswith("linux"):
        return False
    try:
        with open(f"/proc/{pid}/stat", "rb") as handle:
            stat = handle.read()
    except OSError:
        return False
    # The command name may hold spaces and parentheses; the state follows the last ")".
    _, _, rest = stat.rpartition(b")")
    return rest[1:2] == b"Z"
