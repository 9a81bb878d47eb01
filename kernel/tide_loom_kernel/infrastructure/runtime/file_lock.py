"""Exclusive locks on lock files, shared by every process of the user (``flock``): the one way
both trees open, take, wait for and word a lock file.

The lock belongs to the open file: closing it, or the holder's death, releases it, so a crashed
process never leaves a lock behind.

A holder may remove its lock file (``remove_lock_file``), so files of locks no longer needed do
not pile up: a locker checks, once its ``flock`` succeeds, that the file it locked is still the
one at the path, and otherwise locks the file now there. So a waiter that locked a removed file
never holds it beside the holder of the new one.

Every holder says who it is in the file while it holds it (``lock_holder``), so a refused waiter
names whom it waited for.

Failures are ``FileLockError``: an ``OSError`` whose message is one line saying what went wrong
and what to do.
"""

from __future__ import annotations

import asyncio
import contextlib
import errno
import fcntl
import os
import stat
import time
from collections.abc import Callable
from pathlib import Path

from tide_loom_kernel.infrastructure.runtime.files import PRIVATE_FILE_MODE, ensure_private_dir
from tide_loom_kernel.infrastructure.runtime.lock_holder import LockHolder, holder_of, say_holder

POLL_SECONDS = 0.02
# How often a lock file is opened again when its folder went meanwhile (a holder removed it).
FOLDER_GONE_RETRIES = 10
# How often a lock is taken again when its holder removed the file meanwhile, before giving up.
REMOVED_MEANWHILE_TRIES = 100
# How file systems without locks refuse ``flock``: network shares say ENOLCK, others (some FUSE
# and network file systems) ENOSYS, EOPNOTSUPP or EINVAL (our operations are always valid ones).
NO_LOCKS_ERRNOS = frozenset({errno.ENOLCK, errno.ENOSYS, errno.EOPNOTSUPP, errno.EINVAL})


class FileLockError(OSError):
    """A lock that cannot be taken here; ``str()`` is the one line that says why."""

    def __init__(self, message: str, *, errno_: int | None = None) -> None:
        super().__init__(message)
        self.errno = errno_  # with no strerror, str() stays the message alone


def _capitalised(text: str) -> str:
    return text[:1].upper() + text[1:]


def ensure_lock_folder(folder: Path) -> None:
    """Make the folder that holds lock files; one that is no folder is the user's to fix."""
    try:
        ensure_private_dir(folder)
    except (FileExistsError, NotADirectoryError) as exc:
        raise FileLockError(
            f"The lock folder {folder} is not a folder (a file is in its place or in its path). "
            "Move that file away, then run the command again.",
            errno_=exc.errno,
        ) from exc


def flock(fd: int, operation: int, path: Path) -> None:
    """``fcntl.flock`` on the lock file (or folder) ``path``: a file system that keeps no locks
    is said in one line (``FileLockError``); a lock held elsewhere raises ``BlockingIOError``
    as ``flock`` does."""
    try:
        fcntl.flock(fd, operation)
    except OSError as exc:
        if exc.errno not in NO_LOCKS_ERRNOS:
            raise
        raise FileLockError(
            f"Cannot lock {path}: its file system keeps no file locks (as a network share "
            "without locking). tide-loom needs them: keep its home on a file system that has "
            "them, then run the command again.",
            errno_=exc.errno,
        ) from exc


def require_locks_in(folder: Path) -> None:
    """Check, before any work that will need them, that lock files can be kept in ``folder``:
    it is a folder, and its file system keeps locks (``FileLockError`` otherwise)."""
    ensure_lock_folder(folder)
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        with contextlib.suppress(BlockingIOError):  # held: locks work there
            flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB, folder)
    finally:
        os.close(fd)


def _cannot_open(what: str, path: Path, reason: str, errno_: int | None) -> FileLockError:
    return FileLockError(
        f"Cannot open {what} {path}: {reason}. Remove that file if it is not a regular file, "
        "then run the command again.",
        errno_=errno_,
    )


def open_lock_file(path: Path, *, what: str = "the lock file") -> int:
    """The lock file ``path`` opened for reading and writing, made owner-only where missing (its
    folder too, again when a holder removed it meanwhile). A link in its place is refused, not
    followed (it must not make us create files elsewhere), and so is anything but a regular
    file; ``what`` names the lock in the refusal."""
    retries = FOLDER_GONE_RETRIES
    while True:
        ensure_lock_folder(path.parent)
        try:
            fd = os.open(
                path,
                os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
                PRIVATE_FILE_MODE,
            )
        except FileNotFoundError:
            if not retries:
                raise
            retries -= 1
            continue
        except OSError as exc:
            raise _cannot_open(what, path, exc.strerror or str(exc), exc.errno) from exc
        if stat.S_ISREG(os.fstat(fd).st_mode):
            return fd
        os.close(fd)
        raise _cannot_open(what, path, "it is not a regular file", errno.EINVAL)


def _is_at_path(fd: int, path: Path) -> bool:
    """Whether the file open on ``fd`` is still the one at ``path`` (its holder may have
    removed it while this process waited)."""
    try:
        there = os.stat(path, follow_symlinks=False)
    except FileNotFoundError:
        return False
    held = os.fstat(fd)
    return (held.st_dev, held.st_ino) == (there.st_dev, there.st_ino)


def _locked(path: Path, operation: int, what: str) -> int | None:
    """A descriptor of the file at ``path`` that ``operation`` locked; none when a non-blocking
    one found the lock held."""
    for _ in range(REMOVED_MEANWHILE_TRIES):
        fd = open_lock_file(path, what=what)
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
        os.close(fd)  # released and removed meanwhile: take the new file's lock
    raise FileLockError(
        f"{_capitalised(what)} {path} was removed each time it was taken; run the command again.",
        errno_=errno.EAGAIN,
    )


def take_lock_now(
    path: Path, *, what: str = "the lock file", doing: str | None = None
) -> int | None:
    """The lock of ``path`` taken without waiting: the descriptor that holds it (closing it lets
    go), or none while another holder keeps it. ``doing`` is what this holder says it does
    while it holds it (what it runs, without it)."""
    fd = _locked(path, fcntl.LOCK_EX | fcntl.LOCK_NB, what)
    if fd is not None:
        say_holder(fd, doing)
    return fd


def remove_lock_file(path: Path) -> None:
    """Remove the lock file ``path``, which this process holds the lock of: whoever waits for it
    locks a new file instead."""
    with contextlib.suppress(FileNotFoundError):
        os.unlink(path)


def remove_lock_file_if_free(path: Path, *, unused: Callable[[], bool] | None = None) -> bool:
    """Remove the lock file ``path`` of a browser that is gone, as its holder: taken at once
    (one held by another process is left), never through a link, and nothing made where there is
    no lock file; ``unused``, asked while the lock is held, keeps it by answering false. Whoever
    locks it later makes a new one. Returns whether it went."""
    try:
        if not stat.S_ISREG(os.stat(path, follow_symlinks=False).st_mode):
            return False
        if os.path.islink(path.parent):
            return False
        fd = take_lock_now(path)
    except (FileNotFoundError, NotADirectoryError, FileLockError):
        return False
    if fd is None:
        return False
    try:
        if unused is not None and not unused():
            return False
        remove_lock_file(path)
    finally:
        os.close(fd)  # releases the lock
    return True


def lock_file_names(folder: Path) -> list[str]:
    """The names ``<name>`` of the regular files ``<name>.lock`` in ``folder`` (none with a dot
    name, which is no name we give); none when ``folder`` is a link or missing, whose files are
    not ours to judge."""
    if os.path.islink(folder):
        return []
    try:
        entries = list(os.scandir(folder))
    except (FileNotFoundError, NotADirectoryError):
        return []
    return [
        entry.name.removesuffix(".lock")
        for entry in entries
        if entry.name.endswith(".lock")
        and not entry.name.startswith(".")
        and entry.is_file(follow_symlinks=False)
    ]


def holder_of_file(path: Path, *, what: str = "the lock file") -> LockHolder:
    fd = open_lock_file(path, what=what)
    try:
        return holder_of(fd)
    finally:
        os.close(fd)


# -- bounded waits -------------------------------------------------------------------------------


def wait_for(
    take: Callable[[], int | None],
    *,
    timeout: float,
    held_too_long: Callable[[], Exception],
    waiting: Callable[[], None] | None = None,
) -> int:
    """``take()`` until it answers a descriptor, polling; after ``timeout`` seconds the error
    ``held_too_long()`` makes. ``waiting`` is called once, when the first try found it held."""
    deadline = time.monotonic() + timeout
    while (fd := take()) is None:
        if time.monotonic() >= deadline:
            raise held_too_long()
        if waiting is not None:
            waiting()
            waiting = None
        time.sleep(POLL_SECONDS)
    return fd


async def wait_for_async(
    take: Callable[[], int | None],
    *,
    timeout: float | None,
    held_too_long: Callable[[], Exception],
) -> int:
    """``wait_for`` for a coroutine: polls without blocking the event loop, so a cancelled
    waiter never ends up holding the lock; ``timeout`` none waits for ever."""
    loop = asyncio.get_running_loop()
    deadline = None if timeout is None else loop.time() + timeout
    while (fd := take()) is None:
        if deadline is not None and loop.time() >= deadline:
            raise held_too_long()
        await asyncio.sleep(POLL_SECONDS)
    return fd


def _stayed_locked(path: Path, timeout: float | None) -> Callable[[LockHolder], Exception]:
    return lambda holder: TimeoutError(
        f"{path} stayed locked for {timeout:g} s by {holder.named()}"
    )


def take_lock_waiting(
    path: Path,
    *,
    timeout: float,
    what: str = "the lock file",
    doing: str | None = None,
    held_too_long: Callable[[LockHolder], Exception] | None = None,
    waiting: Callable[[], None] | None = None,
) -> int:
    """The lock of ``path``, waited for at most ``timeout`` seconds: the descriptor that holds
    it. A holder that keeps it longer makes the wait end in the error ``held_too_long`` makes
    of who it is (``TimeoutError`` without it). ``what``, ``doing`` as for ``take_lock_now``."""
    refuse = held_too_long or _stayed_locked(path, timeout)
    return wait_for(
        lambda: take_lock_now(path, what=what, doing=doing),
        timeout=timeout,
        held_too_long=lambda: refuse(holder_of_file(path, what=what)),
        waiting=waiting,
    )


async def take_lock_waiting_async(
    path: Path,
    *,
    timeout: float | None,
    what: str = "the lock file",
    doing: str | None = None,
    held_too_long: Callable[[LockHolder], Exception] | None = None,
) -> int:
    """``take_lock_waiting`` for a coroutine (``timeout`` none waits for ever)."""
    refuse = held_too_long or _stayed_locked(path, timeout)
    return await wait_for_async(
        lambda: take_lock_now(path, what=what, doing=doing),
        timeout=timeout,
        held_too_long=lambda: refuse(holder_of_file(path, what=what)),
    )
