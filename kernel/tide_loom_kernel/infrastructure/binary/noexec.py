"""Whether programs may run from a folder: on a file system mounted ``noexec`` the system runs
none, not even root's, so a binary installed there is as good as missing."""

from __future__ import annotations

import os
import re
from pathlib import Path

_MOUNT_TABLE = Path("/proc/self/mountinfo")
_MOUNT_POINT_FIELD = 4
# The table writes a space, tab, newline or backslash in a path as an octal escape.
_OCTAL_ESCAPE = re.compile(r"\\([0-7]{3})")


def noexec_mount_point(path: str | os.PathLike[str]) -> str | None:
    """Where the file system holding ``path`` is mounted, when it is mounted noexec; none when
    programs may run there, or when ``path`` cannot be looked at."""
    try:
        if not os.statvfs(path).f_flag & os.ST_NOEXEC:
            return None
    except OSError:
        return None
    resolved = os.path.realpath(path)
    try:
        table = _MOUNT_TABLE.read_text(encoding="utf-8", errors="surrogateescape")
    except OSError:
        return resolved  # the folder at least
    return mount_point_of(resolved, table) or resolved


def mount_point_of(path: str, table: str) -> str | None:
    """The mount point in ``table`` (the text of a mountinfo file) under which ``path`` lies:
    the innermost that holds it."""
    found: str | None = None
    for line in table.splitlines():
        fields = line.split(" ")
        if len(fields) <= _MOUNT_POINT_FIELD:
            continue
        point = _OCTAL_ESCAPE.sub(lambda m: chr(int(m.group(1), 8)), fields[_MOUNT_POINT_FIELD])
        inside = path == point or path.startswith(point.rstrip("/") + "/")
        if inside and (found is None or len(point) > len(found)):
            found = point
    return found
