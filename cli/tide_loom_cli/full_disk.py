"""Whether a storage failure comes from a full disk, so that its message says so: SQLite and the
file system word it in many ways ("disk I/O error" among them) and the usual advice, to check
that the folder is the user's own and writable, sends the user the wrong way."""

from __future__ import annotations

import errno
import os
import sqlite3
from pathlib import Path

FULL_DISK_ADVICE = (
    "The disk that holds the tide-loom directory is full: free some space on it, then run the "
    "command again."
)


def is_full_disk(exc: BaseException, path: str | os.PathLike[str]) -> bool:
    """Whether ``exc``, a failure to use ``path``, is a full disk's (or an exhausted quota's)."""
    if isinstance(exc, OSError) and exc.errno in (errno.ENOSPC, errno.EDQUOT):
        return True
    if isinstance(exc, sqlite3.Error) and getattr(exc, "sqlite_errorcode", None) is not None:
        if exc.sqlite_errorcode & 0xFF == sqlite3.SQLITE_FULL:
            return True
    # Some writes on a full disk come back as a plain I/O error: ask the file system.
    return no_room_at(path)


def names_a_full_disk(message: str) -> bool:
    """Whether an error's text is a full disk's (or an exhausted quota's) as an ``OSError``
    words it ("[Errno 28] No space left on device"): a failure reported as text only, the
    room it lacked possibly freed again by its own clean-up."""
    return any(f"[Errno {code}]" in message for code in (errno.ENOSPC, errno.EDQUOT))


def no_room_at(path: str | os.PathLike[str]) -> bool:
    """Whether the disk that holds ``path`` (or its nearest existing folder) has no room left."""
    folder = Path(path)
    while not folder.is_dir() and folder != folder.parent:
        folder = folder.parent
    try:
        return os.statvfs(folder).f_bavail == 0
    except OSError:
        return False
