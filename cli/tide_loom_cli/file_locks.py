"""The command side's lock files: the kernel's shared lock helper (``file_lock``), whose failures
reach a command as ``RegistryStorageError`` with the helper's one line, so each is answered with
the storage error's code.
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


@contextlib.contextmanager
def lock_file_storage() -> Iterator[None]:
    """A lock that cannot be taken here (``FileLockError``) as ``RegistryStorageError``."""
    try:
        yield
    except FileLockError as exc:
        from tide_loom_cli.registry.errors import RegistryStorageError  # the registry uses us

        raise RegistryStorageError(str(exc)) from exc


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
    path: Path, *, timeout: float, held_too_long: Callable[[LockHolder], Exception]
) -> Iterator[None]:
    """Hold the lock of ``path`` for the block, waited for at most ``timeout`` seconds; a holder
    that keeps it longer makes the wait end in the error ``held_too_long`` makes of who it is."""
    with lock_file_storage():
        fd = file_lock.take_lock_waiting(path, timeout=timeout, held_too_long=held_too_long)
    try:
        yield
    finally:
        os.close(fd)


def exclusive_file_lock_now(path: Path, *, doing: str | None = None) -> int | None:
    """The lock of ``path`` taken without waiting: the descriptor that holds it (closing it lets
    go), or none while another holder keeps it. ``doing`` as for ``exclusive_file_lock_async``."""
    with lock_file_storage():
        return file_lock.take_lock_now(path, doing=doing)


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
