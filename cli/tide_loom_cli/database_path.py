"""What stands at a database's path in place of its file. SQLite says only that it is "unable to
open database file", and the usual advice, to check that the folder is the user's own and
writable, sends the user the wrong way. A link is named as one, not followed: SQLite would use,
and our set-up would change, a file that is not ours."""

from __future__ import annotations

import os
import stat


def odd_file_kind(mode: int) -> str | None:
    """What a file of ``mode`` (from ``lstat``) is where it is not a regular file ("a link", "a
    folder", "a special file"); none for a regular file."""
    if stat.S_ISREG(mode):
        return None
    if stat.S_ISLNK(mode):
        return "a link"
    return "a folder" if stat.S_ISDIR(mode) else "a special file"


def not_a_regular_file(path: str | os.PathLike[str]) -> str | None:
    """What ``path`` itself holds where it holds something other than a regular file, as
    ``odd_file_kind`` names it; none where it holds a regular file or nothing it can tell."""
    try:
        mode = os.lstat(path).st_mode
    except OSError:
        return None
    return odd_file_kind(mode)


def not_a_regular_file_said(named: str, found: str, cause: Exception | None = None) -> str:
    """The sentence that says the database ``named`` (its name and path) is ``found``, with the
    error that showed it where there is one."""
    said = "" if cause is None else f" ({cause})"
    return f"{named} is {found}, not a regular file{said}."
