"""Staging folders of profile imports.

An import copies into a staging folder next to its target, ".<target>.import-<8 hex>", and
moves the copy into place at the end. The folder holds credentials (up to some hundred
megabytes), so one left by a killed import must not stay: each import registers its folder in
one index (a link per folder, in the tide-loom root), and the next import, create or list
removes every registered folder that no live import holds, whichever browser it belongs to. A
folder the index does not name is not removed, whatever its name: it is not the product's.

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

from tide_loom_kernel.infrastructure.runtime.file_lock import FileLockError, wait_for
from tide_loom_kernel.infrastructure.runtime.files import PRIVATE_DIR_MODE
from tide_loom_kernel.infrastructure.runtime.lock_holder import holder_of

from tide_loom_cli.conf.paths import root_dir
from tide_loom_cli.file_locks import flock, lock_file_storage
from tide_loom_cli.profile.private_files import make_private_dirs

logger = logging.getLogger(__name__)

_STAGING_NAME = re.compile(r"\..+\.import-[0-9a-f]{8}")


def _open_folder(path: Path, *, follow_link: bool = False) -> int:
    flags = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC
    return os.open(path, flags if follow_link else flags | os.O_NOFOLLOW)


# How long a folder's lock is waited for: it is held while an import registers its copy there, or
# while a copy left behind is removed from it, far less unless that command is hung.
FOLDER_LOCK_WAIT = 120.0


@contextlib.contextmanager
def _folder_lock(path: Path) -> Iterator[None]:
    """Hold the lock of the folder ``path`` for the block; a holder that keeps it longer than
    ``FOLDER_LOCK_WAIT`` is named in the ``FileLockError`` that ends the wait."""
    # The parent may be a link the user made (profiles kept on another disk).
    fd = _open_folder(path, follow_link=True)
    try:

        def taken() -> int | None:
            try:
                flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, path)
            except BlockingIOError:
                return None
            return fd

        def held_too_long() -> FileLockError:
            return FileLockError(
                f"The folder {path} has been locked by {holder_of(fd).named()} for more than "
                f"{FOLDER_LOCK_WAIT:g} seconds (an import laying out its copy there, or removing "
                "one left behind), so it may be stopped or hung. Let it go on or end it, then "
                "run the command again."
            )

        wait_for(taken, timeout=FOLDER_LOCK_WAIT, held_too_long=held_too_long)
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


def _index() -> Path:
    """Where imports register their staging folders: one link per folder."""
    return root_dir() / "import-staging"


def _index_entries() -> list[Path]:
    try:
        return [Path(entry.path) for entry in os.scandir(_index())]
    except FileNotFoundError:
        return []


def _registered(entry: Path) -> Path | None:
    """The staging folder ``entry`` registers; none for what is no entry of ours."""
    try:
        stage = Path(os.readlink(entry))
    except OSError:
        return None  # gone meanwhile, or not an entry of ours
    return stage if stage.is_absolute() and _STAGING_NAME.fullmatch(stage.name) else None


def _sweep(entry: Path) -> None:
    """Remove the folder ``entry`` registers unless a live import holds it; the entry goes
    with its folder."""
    stage = _registered(entry)
    if stage is not None and stage.parent.is_dir():
        with _folder_lock(stage.parent):
            _remove_if_stale(stage)
            if os.path.lexists(stage):
                return  # a live import works in it
    entry.unlink(missing_ok=True)


def _sweep_entries(entries: list[Path]) -> None:
    for entry in entries:
        try:
            _sweep(entry)
        except OSError as exc:
            logger.warning("Could not remove the staged import copy that %s names: %s", entry, exc)


def remove_stale_staging_beside(target: Path) -> None:
    """Remove the registered staging folders next to ``target`` that no live import holds (a
    killed import's copy among them)."""
    _sweep_entries(
        [e for e in _index_entries() if (stage := _registered(e)) and stage.parent == target.parent]
    )


def remove_all_stale_staging(*, say_kept: bool = False) -> None:
    """Remove every registered staging folder that no live import holds, next to whichever
    browser's profile it lies (a killed import's copy among them); then the browser folders
    that the registry let go and nothing names (see ``leftovers``, for ``say_kept`` too)."""
    _sweep_entries(_index_entries())
    from tide_loom_cli.profile.leftovers import sweep_browser_folders  # loads the registry
    from tide_loom_cli.registry.errors import RegistryStorageError

    try:
        sweep_browser_folders(say_kept=say_kept)
    except RegistryStorageError as exc:
        # Every sweeping command uses that registry too, and says why it cannot: said once.
        logger.debug("No browser folders swept: %s", exc)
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
    with lock_file_storage(), _folder_lock(parent):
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
