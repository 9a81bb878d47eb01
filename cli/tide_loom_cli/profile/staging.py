"""Staging folders of profile imports.

An import copies into a staging folder next to its target, ".<target>.import-<8 hex>", and
moves the copy into place at the end. The folder holds credentials (up to some hundred
megabytes), so one left by a killed import must not stay: each import registers its folder in
one index (a link per folder, in the tide-loom root), and the next import, create or list
removes every registered folder that no live import holds, whichever browser it belongs to.
Folders left by a version that kept no index are removed by the next import next to them.

Each live import holds an exclusive ``flock`` on its staging folder; a folder whose lock can be
taken has no live import and is stale. The lock of the parent folder is held while a folder is
registered, made and locked, and while stale ones are looked for, so a folder is never seen
between those steps. Locks belong to open files: a killed import's lock is gone with its
process.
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

from tide_loom_cli.conf.paths import root_dir
from tide_loom_cli.file_locks import flock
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
        flock(fd, fcntl.LOCK_EX, path)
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
            flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, folder)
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


def _index() -> Path:
    """Where imports register their staging folders: one link per folder."""
    return root_dir() / "import-staging"


def _sweep(entry: Path) -> None:
    """Remove the folder ``entry`` registers unless a live import holds it; the entry goes
    with its folder."""
    try:
        stage = Path(os.readlink(entry))
    except OSError:
        return  # gone meanwhile, or not an entry of ours
    if stage.is_absolute() and _STAGING_NAME.fullmatch(stage.name) and stage.parent.is_dir():
        with _folder_lock(stage.parent):
            _remove_if_stale(stage)
            if os.path.lexists(stage):
                return  # a live import works in it
    entry.unlink(missing_ok=True)


def remove_all_stale_staging() -> None:
    """Remove every registered staging folder that no live import holds, next to whichever
    browser's profile it lies (a killed import's copy among them); then the browser folders
    that nothing names (see ``leftovers``)."""
    try:
        entries = [Path(entry.path) for entry in os.scandir(_index())]
    except FileNotFoundError:
        entries = []
    for entry in entries:
        try:
            _sweep(entry)
        except OSError as exc:
            logger.warning("Could not remove the staged import copy that %s names: %s", entry, exc)
    from tide_loom_cli.profile.leftovers import sweep_browser_folders  # loads the registry

    try:
        sweep_browser_folders()
    except Exception as exc:  # a command goes on without the sweep; the next one sweeps again
        logger.warning("Could not remove the browser folders no browser uses: %s", exc)


@contextlib.contextmanager
def staging_folder(target: Path) -> Iterator[Path]:
    """A new, locked, owner-only staging folder next to ``target``, removed when the block
    ends; stale ones are removed first."""
    remove_all_stale_staging()
    parent = target.parent
    make_private_dirs(parent)
    stage = parent / f".{target.name}.import-{uuid.uuid4().hex[:8]}"
    index = _index()
    make_private_dirs(index)
    entry = index / uuid.uuid4().hex
    with _folder_lock(parent):
        remove_stale_staging(parent)
        os.symlink(stage, entry)
        fd = None
        try:
            os.mkdir(stage, PRIVATE_DIR_MODE)
            fd = _open_folder(stage)
            flock(fd, fcntl.LOCK_EX, stage)  # a new folder: no one else holds it
        except BaseException:
            if fd is not None:
                os.close(fd)
                shutil.rmtree(stage, ignore_errors=True)
            entry.unlink(missing_ok=True)
            raise
    try:
        yield stage
    finally:
        shutil.rmtree(stage, ignore_errors=True)
        entry.unlink(missing_ok=True)
        os.close(fd)
