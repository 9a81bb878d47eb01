"""The command side's lock files: the kernel's shared lock helper (``file_lock``), whose failures
reach a command with the helper's one line as the error of the store the lock belongs to
(``RegistryStorageError`` unless the caller names another), so each is answered with that
store's code.
"""

from __future__ import annotations

import contextlib
import os
from collections.abc import AsyncIterator, Callable, Iterator
from pathlib import Path

from tide_loom_kernel.infrastructure.runtime import file_lock
from tide_loom_kernel.infrastructure.runtime.file_lock import FileLockError, remove_lock_file
from tide_loom_kernel.infrastructure.runtime.lock_holder import LockHolder

__all__ = [
    "LockHolder",
    "exclusive_file_lock",
    "exclusive_file_lock_async",
    "exclusive_file_lock_if_free",
    "exclusive_file_lock_now",
    "flock",
    "lock_file_storage",
    "remove_lock_file",
    "require_locks_in",
]


# Makes the error of a store whose lock cannot be taken here from the lock helper's line.
StorageError = Callable[[str], Exception]


@contextlib.contextmanager
def lock_file_storage(storage_error: StorageError | None = None) -> Iterator[None]:
    """A lock that cannot be taken here (``FileLockError``) as ``storage_error`` of its line,
    ``RegistryStorageError`` without it."""
    try:
        yield
    except FileLockError as exc:
        if storage_error is None:
            from tide_loom_cli.registry.errors import RegistryStorageError  # the registry uses us

            storage_error = RegistryStorageError
        raise storage_error(str(exc)) from exc


def flock(fd: int, operation: int, path: Path) -> None:
    """``fcntl.flock`` on the lock file (or folder) ``path``: a file system that keeps no locks
    is said in one line (``RegistryStorageError``); a lock held elsewhere raises
    ``BlockingIOError`` as ``flock`` does."""
    with lock_file_storage():
        file_lock.flock(fd, operation, path)


def require_locks_in(folder: Path) -> None:
    """Check, before any work that will need them, that lock files can be kept in ``folder``:
    it is a folder, and its file system keeps locks (``RegistryStorageError`` otherwise)."""
    with lock_file_storage():
        file_lock.require_locks_in(folder)


@contextlib.contextmanager
def exclusive_file_lock(
    path: Path,
    *,
    timeout: float,
    held_too_long: Callable[[LockHolder], Exception],
    what: str = "the lock file",
    storage_error: StorageError | None = None,
) -> Iterator[None]:
    """Hold the lock of ``path`` for the block, waited for at most ``timeout`` seconds; a holder
    that keeps it longer makes the wait end in the error ``held_too_long`` makes of who it is.
    ``what`` names the lock, and ``storage_error`` its store, where it cannot be taken here."""
    with lock_file_storage(storage_error):
        fd = file_lock.take_lock_waiting(
            path, timeout=timeout, what=what, held_too_long=held_too_long
        )
    try:
        yield
    finally:
        os.close(fd)


def exclusive_file_lock_now(
    path: Path,
    *,
    doing: str | None = None,
    what: str = "the lock file",
    storage_error: StorageError | None = None,
) -> int | None:
    """The lock of ``path`` taken without waiting: the descriptor that holds it (closing it lets
    go), or none while another holder keeps it. ``doing`` as for ``exclusive_file_lock_async``,
    ``what`` and ``storage_error`` as for ``exclusive_file_lock``."""
    with lock_file_storage(storage_error):
        return file_lock.take_lock_now(path, what=what, doing=doing)


@contextlib.contextmanager
def exclusive_file_lock_if_free(
    path: Path, *, what: str = "the lock file", storage_error: StorageError | None = None
) -> Iterator[bool]:
    """Hold the lock of ``path`` for the block when no other holder keeps it now: true when
    held, false (and nothing held) otherwise. ``what`` and ``storage_error`` as for
    ``exclusive_file_lock``."""
    fd = exclusive_file_lock_now(path, what=what, storage_error=storage_error)
    try:
        yield fd is not None
    finally:
        if fd is not None:
            os.close(fd)


@contextlib.asynccontextmanager
async def exclusive_file_lock_async(
    path: Path,
    *,
    timeout: float | None = None,
    doing: str | None = None,
    held_too_long: Callable[[LockHolder], Exception] | None = None,
) -> AsyncIterator[None]:
    """The same lock for a coroutine: polls without blocking the event loop, so a cancelled
    waiter never ends up holding it.

    With ``timeout``, a holder that keeps the lock that long makes the wait end in the error
    ``held_too_long`` makes of who holds it (``TimeoutError`` without it). ``doing`` is what
    this holder says it does while it holds the lock (what it runs, without it).
    """
    with lock_file_storage():
        fd = await file_lock.take_lock_waiting_async(
            path, timeout=timeout, doing=doing, held_too_long=held_too_long
        )
    try:
        yield
    finally:
        os.close(fd)
