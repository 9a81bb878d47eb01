"""What stands at a database's path in place of its file. SQLite says only that it is "unable to
open database file", and the usual advice, to check that the folder is the user's own and
writable, sends the user the wrong way."""

from __future__ import annotations

import os
import stat


def not_a_regular_file(path: str | os.PathLike[str]) -> str | None:
    """What ``path`` holds where it holds something other than a regular file ("a folder", "a
    special file"), as the file system tells it after links; none where it holds a regular file
    or nothing it can tell."""
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return None
    if stat.S_ISREG(mode):
        return None
    return "a folder" if stat.S_ISDIR(mode) else "a special file"
