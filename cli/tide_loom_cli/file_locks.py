"""Exclusive locks on lock files, shared by every process of the user (``flock``).

The lock belongs to the open file: closing it, or the holder's death, releases it, so a crashed
process never leaves a lock behind.
"""

from __future__ import annotations

import asyncio
import contextlib
import errno
import fcntl
import os
from collections.abc import AsyncIterator, Iterator
from pathlib import Path

from tide_loom_kernel.infrastructure.runtime.files import PRIVATE_FILE_MODE, ensure_private_dir

_POLL_SECONDS = 0.02


def ensure_lock_folder(folder: Path) -> None:
    """Make the folder that holds lock files; one that is no folder is the user's to fix."""
    try:
        ensure_private_dir(folder)
    except (FileExistsError, NotADirectoryError) as exc:
        from tide_loom_cli.registry.errors import RegistryStorageError  # the registry uses us

        raise RegistryStorageError(
            f"The lock folder {folder} is not a folder (a file is in its place or in its path). "
            "Move that file away, then run the command again."
        ) from exc


# How file systems without locks refuse ``flock``: network shares say ENOLCK, others (some FUSE
# and network file systems) ENOSYS, EOPNOTSUPP or EINVAL (our operations are always valid ones).
_NO_LOCKS = frozenset({errno.ENOLCK, errno.ENOSYS, errno.EOPNOTSUPP, errno.EINVAL})


def flock(fd: int, operation: int, path: Path) -> None:
    """``fcntl.flock`` on the lock file (or folder) ``path``: a file system that keeps no locks
    is said in one line (``RegistryStorageError``); a lock held elsewhere raises
    ``BlockingIOError`` as ``flock`` does."""
    try:
        fcntl.flock(fd, operation)
    except OSError as exc:
        if exc.errno not in _NO_LOCKS:
            raise
        from tide_loom_cli.registry.errors import RegistryStorageError  # the registry uses us

        raise RegistryStorageError(
            f"Cannot lock {path}: its file system keeps no file locks (as a network share "
            "without locking). tide-loom needs them: keep its home on a file system that has "
            "them, then run the command again."
        ) from exc


def require_locks_in(folder: Path) -> None:
    """Check, before any work that will need them, that lock files can be kept in ``folder``:
    it is a folder, and its file system keeps locks (``RegistryStorageError`` otherwise)."""
    ensure_lock_folder(folder)
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        with contextlib.suppress(BlockingIOError):  # held: locks work there
            flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB, folder)
    finally:
        os.close(fd)


def _open_lock_file(path: Path) -> int:
    ensure_lock_folder(path.parent)
    return os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, PRIVATE_FILE_MODE)


@contextlib.contextmanager
def exclusive_file_lock(path: Path) -> Iterator[None]:
    """Hold the lock of ``path`` for the block; waits as long as another holder keeps it."""
    fd = _open_lock_file(path)
    try:
        flock(fd, fcntl.LOCK_EX, path)
        yield
    finally:
        os.close(fd)


def exclusive_file_lock_now(path: Path) -> int | None:
    """The lock of ``path`` taken without waiting: the descriptor that holds it (closing it lets
    go), or none while another holder keeps it."""
    fd = _open_lock_file(path)
    try:
        flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, path)
    except BlockingIOError:
        os.close(fd)
        return None
    except BaseException:
        os.close(fd)
        raise
    return fd


@contextlib.contextmanager
def exclusive_file_lock_if_free(path: Path) -> Iterator[bool]:
    """Hold the lock of ``path`` for the block when no other holder keeps it now: true when
    held, false (and nothing held) otherwise."""
    fd = exclusive_file_lock_now(path)
    try:
        yield fd is not None
    finally:
        if fd is not None:
            os.close(fd)


@contextlib.asynccontextmanager
async def exclusive_file_lock_async(path: Path) -> AsyncIterator[None]:
    """The same lock for a coroutine: polls without blocking the event loop, so a cancelled
    waiter never ends up holding it."""
    fd = _open_lock_file(path)
    try:
        while True:
            try:
                flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, path)
                break
            except BlockingIOError:
                await asyncio.sleep(_POLL_SECONDS)
        yield
    finally:
        os.close(fd)
