"""Exclusive locks on lock files, shared by every process of the user (``flock``).

The lock belongs to the open file: closing it, or the holder's death, releases it, so a crashed
process never leaves a lock behind.
"""

from __future__ import annotations

import asyncio
import contextlib
import fcntl
import os
from collections.abc import AsyncIterator, Iterator
from pathlib import Path

from tide_loom_kernel.infrastructure.runtime.files import PRIVATE_FILE_MODE, ensure_private_dir

_POLL_SECONDS = 0.02


def _open_lock_file(path: Path) -> int:
    ensure_private_dir(path.parent)
    return os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, PRIVATE_FILE_MODE)


@contextlib.contextmanager
def exclusive_file_lock(path: Path) -> Iterator[None]:
    """Hold the lock of ``path`` for the block; waits as long as another holder keeps it."""
    fd = _open_lock_file(path)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def exclusive_file_lock_now(path: Path) -> int | None:
    """The lock of ``path`` taken without waiting: the descriptor that holds it (closing it lets
    go), or none while another holder keeps it."""
    fd = _open_lock_file(path)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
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
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                await asyncio.sleep(_POLL_SECONDS)
        yield
    finally:
        os.close(fd)
