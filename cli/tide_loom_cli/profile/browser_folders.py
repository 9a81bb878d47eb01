"""A browser's folder under ``profiles/``, marked as the product's when the product makes it.

``profiles/`` may hold what a user put there, under any name (a Chrome browser's id is 16 hex
digits, a folder name anyone may choose). So each command that makes or starts a browser's
folder leaves a mark in it naming the browser, and the sweep of folders no browser uses (see
``leftovers``) removes only a folder whose mark names the folder itself: a user's folder has
none, and a user's copy of a browser's folder is named otherwise than its mark.
"""

from __future__ import annotations

import contextlib
import os
import stat
from pathlib import Path

from tide_loom_kernel.infrastructure.runtime.files import PRIVATE_FILE_MODE

from tide_loom_cli.conf.paths import browser_profile_dir
from tide_loom_cli.profile.private_files import make_private_dirs

MARK = ".tide-loom-browser"
# An id is one short path component: a mark any larger is not ours.
_MAX_MARK_BYTES = 4096


def mark_browser_folder(folder: Path, browser_id: str) -> None:
    """Leave the mark of browser ``browser_id`` in its folder ``folder`` unless one is there."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    try:
        fd = os.open(folder / MARK, flags, PRIVATE_FILE_MODE)
    except FileExistsError:
        return  # marked already; whatever else stands there is left as it is
    with open(fd, "w", encoding="utf-8") as mark:
        mark.write(browser_id)


def make_browser_folder(browser_id: str) -> Path:
    """Browser ``browser_id``'s folder, made owner-only where missing, with its mark."""
    folder = browser_profile_dir(browser_id)
    make_private_dirs(folder)
    mark_browser_folder(folder, browser_id)
    return folder


def is_marked_browser_folder(folder: Path) -> bool:
    """Whether ``folder`` holds the mark of the browser it is named after: a regular file, read
    without following a link."""
    flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
    try:
        fd = os.open(folder / MARK, flags)
    except OSError:
        return False
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return False  # a folder, a pipe: not a mark of ours
        text = os.read(fd, _MAX_MARK_BYTES + 1)
    finally:
        os.close(fd)
    with contextlib.suppress(UnicodeDecodeError):
        return text.decode("utf-8") == folder.name
    return False
