"""Staging folders of profile imports.

An import copies into a staging folder next to its target, ".<target>.import-<8 hex>", and
moves the copy into place at the end. The folder holds credentials (up to some hundred
megabytes), so one left by a killed import is removed by the next import next to it.

Each live import holds an exclusive ``flock`` on its staging folder; a folder whose lock can be
taken has no live import and is stale. The lock of the parent folder is held while a folder is
made and locked, and while stale ones are looked for, so a folder is never seen between the two.
Locks belong to open files: a killed import's lock is gone with its process.
"""

from __future__ import annotations

import contextlib
import fcntl
import logging
import os
import re
import shutil
import uuid
from collections.abc import Iterator
from pathlib import Path

from tide_loom_kernel.infrastructure.runtime.files import PRIVATE_DIR_MODE

from tide_loom_cli.profile.private_files import make_private_dirs

logger = logging.getLogger(__name__)

_STAGING_NAME = re.compile(r"\..+\.import-[0-9a-f]{8}")


def _open_folder(path: Path, *, follow_link: bool = False) -> int:
    flags = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC
    return os.open(path, flags if follow_link else flags | os.O_NOFOLLOW)


@contextlib.contextmanager
def _folder_lock(path: Path) -> Iterator[None]:
    # The parent may be a link the user made (profiles kept on another disk).
    fd = _open_folder(path, follow_link=True)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def _remove_if_stale(folder: Path) -> None:
    try:
        fd = _open_folder(folder)
    except OSError:
        return  # gone meanwhile, or not a folder of ours
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return  # a live import works in it
        shutil.rmtree(folder, ignore_errors=True)
        logger.info("Removed %s, left behind by an interrupted profile import", folder)
    finally:
        os.close(fd)


def remove_stale_staging(parent: Path) -> None:
    """Remove the staging folders in ``parent`` that no live import holds (under its lock)."""
    for entry in parent.iterdir():
        if _STAGING_NAME.fullmatch(entry.name) and not entry.is_symlink() and entry.is_dir():
            _remove_if_stale(entry)


def remove_stale_staging_beside(target: Path) -> None:
    """Remove the staging folders next to ``target`` that no live import holds (a killed
    import's copy among them)."""
    parent = target.parent
    if not parent.is_dir():
        return
    with _folder_lock(parent):
        remove_stale_staging(parent)


@contextlib.contextmanager
def staging_folder(target: Path) -> Iterator[Path]:
    """A new, locked, owner-only staging folder next to ``target``, removed when the block
    ends; stale ones next to it are removed first."""
    parent = target.parent
    make_private_dirs(parent)
    stage = parent / f".{target.name}.import-{uuid.uuid4().hex[:8]}"
    with _folder_lock(parent):
        remove_stale_staging(parent)
        os.mkdir(stage, PRIVATE_DIR_MODE)
        fd = _open_folder(stage)
        fcntl.flock(fd, fcntl.LOCK_EX)
    try:
        yield stage
    finally:
        shutil.rmtree(stage, ignore_errors=True)
        os.close(fd)
