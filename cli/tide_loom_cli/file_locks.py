"""Exclusive locks on lock files, shared by every process of the user (``flock``).

The lock belongs to the open file: closing it, or the holder's death, releases it, so a crashed
process never leaves a lock behind.

A holder may remove its lock file (``remove_lock_file``), so files of locks no longer needed do
not pile up: a locker checks, once its ``flock`` succeeds, that the file it locked is still the
one at the path, and otherwise locks the file now there. So a waiter that locked a removed file
never holds it beside the holder of the new one.
"""

from __future__ import annotations

import asyncio
import contextlib
import errno
import fcntl
import os
from collections.abc import AsyncIterator, Callable, Iterator
from dataclasses import dataclass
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


# How often a lock file is opened again when its folder went meanwhile (a holder removed it).
_FOLDER_GONE_RETRIES = 10
# How often a lock is taken again when its holder removed the file meanwhile, before giving up.
_REMOVED_MEANWHILE_TRIES = 100


def _open_lock_file(path: Path) -> int:
    retries = _FOLDER_GONE_RETRIES
    while True:
        ensure_lock_folder(path.parent)
        try:
            return os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, PRIVATE_FILE_MODE)
        except FileNotFoundError:
            if not retries:
                raise
            retries -= 1


def _is_at_path(fd: int, path: Path) -> bool:
    """Whether the file open on ``fd`` is still the one at ``path`` (its holder may have
    removed it while this process waited)."""
    try:
        there = os.stat(path)
    except FileNotFoundError:
        return False
    held = os.fstat(fd)
    return (held.st_dev, held.st_ino) == (there.st_dev, there.st_ino)


def _locked(path: Path, operation: int) -> int | None:
    """A descriptor of the file at ``path`` that ``operation`` locked; none when a non-blocking
    one found the lock held."""
    for _ in range(_REMOVED_MEANWHILE_TRIES):
        fd = _open_lock_file(path)
        try:
            flock(fd, operation, path)
        except BlockingIOError:
            os.close(fd)
            return None
        except BaseException:
            os.close(fd)
            raise
        if _is_at_path(fd, path):
            return fd
        os.close(fd)
    raise OSError(
        errno.EAGAIN, f"The lock file {path} was removed each time it was locked; try again"
    )


def remove_lock_file(path: Path) -> None:
    """Remove the lock file ``path``, which this process holds the lock of: whoever waits for it
    locks a new file instead."""
    with contextlib.suppress(FileNotFoundError):
        os.unlink(path)


@contextlib.contextmanager
def exclusive_file_lock(path: Path) -> Iterator[None]:
    """Hold the lock of ``path`` for the block; waits as long as another holder keeps it."""
    fd = _locked(path, fcntl.LOCK_EX)
    assert fd is not None
    try:
        yield
    finally:
        os.close(fd)


def exclusive_file_lock_now(path: Path, *, doing: str | None = None) -> int | None:
    """The lock of ``path`` taken without waiting: the descriptor that holds it (closing it lets
    go), or none while another holder keeps it. ``doing`` as for ``exclusive_file_lock_async``."""
    fd = _locked(path, fcntl.LOCK_EX | fcntl.LOCK_NB)
    if fd is not None and doing is not None:
        _say_holder(fd, doing)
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


@dataclass(frozen=True, slots=True)
class LockHolder:
    """Who holds a lock, as the holder said when it took it: its pid and what it does (none and
    empty when it said nothing)."""

    pid: int | None
    doing: str


# What a holder that says what it does writes into the lock file while it holds the lock.
_HOLDER_BYTES = 200


def _say_holder(fd: int, doing: str) -> None:
    """Best effort: a waiter refused only words itself from it."""
    try:
        os.ftruncate(fd, 0)
        os.pwrite(fd, f"{os.getpid()} {doing}".encode()[:_HOLDER_BYTES], 0)
    except OSError:
        pass


def _holder_said(fd: int) -> LockHolder:
    try:
        said = os.pread(fd, _HOLDER_BYTES, 0).decode("utf-8", "replace")
    except OSError:
        said = ""
    pid, _, doing = said.partition(" ")
    if not pid.isdigit():
        return LockHolder(None, "")
    return LockHolder(int(pid), doing.strip())


def _locking_pid(fd: int) -> int | None:
    """The process whose ``flock`` holds ``fd``'s file, as the kernel lists it in /proc/locks;
    none where it cannot tell."""
    try:
        info = os.fstat(fd)
        with open("/proc/locks", "rb") as listing:  # bytes: no codec to load during an open
            lines = listing.read().decode("ascii", "replace").splitlines()
    except OSError:
        return None
    file = f"{os.major(info.st_dev):02x}:{os.minor(info.st_dev):02x}:{info.st_ino}"
    for line in lines:
        # "1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF"; a waiter's line
        # has "->" in the second field.
        fields = line.split()
        if len(fields) > 5 and fields[1] == "FLOCK" and fields[5] == file:
            return int(fields[4]) if fields[4].isdigit() and fields[4] != "0" else None
    return None


def _holder_of_file(path: Path) -> LockHolder:
    """Who holds the lock of ``path``: the process the kernel names, with what it said it does
    where it said so (a holder stopped before it could say, or that says nothing, is named all
    the same)."""
    fd = _open_lock_file(path)
    try:
        said = _holder_said(fd)
        pid = _locking_pid(fd)
    finally:
        os.close(fd)
    if pid is None or pid == said.pid:
        return said
    return LockHolder(pid, "")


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
    ``held_too_long`` makes of what the holder said (``TimeoutError`` without it). ``doing``
    is what this holder says while it holds the lock: its pid and that text.
    """
    loop = asyncio.get_running_loop()
    deadline = None if timeout is None else loop.time() + timeout
    while (fd := _locked(path, fcntl.LOCK_EX | fcntl.LOCK_NB)) is None:
        if deadline is not None and loop.time() >= deadline:
            holder = _holder_of_file(path)
            if held_too_long is None:
                raise TimeoutError(f"{path} stayed locked for {timeout:g} s")
            raise held_too_long(holder)
        await asyncio.sleep(_POLL_SECONDS)
    try:
        if doing is not None:
            _say_holder(fd, doing)
        yield
    finally:
        os.close(fd)
