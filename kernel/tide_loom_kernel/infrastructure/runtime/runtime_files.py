"""What the kernel's folder keeps of a runtime besides its record, and the lock files a browser
leaves, removed once its browser goes."""

from __future__ import annotations

import errno
import fcntl
import os
import stat
from pathlib import Path

from tide_loom_kernel.infrastructure.runtime.paths import RuntimePaths
from tide_loom_kernel.infrastructure.runtime.run_logs import previous_run_log

_FOLDER = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


def remove_kernel_log(paths: RuntimePaths, runtime_id: str) -> bool:
    """Remove the logs the kernel of runtime ``runtime_id`` wrote (its last run's and the one
    before's); whether there was one. Nothing is removed through a link: a ``logs`` folder that
    is one, or anything but a file in a log's place, is left as it is."""
    log = paths.kernel_log_file(runtime_id)
    try:
        folder = os.open(log.parent, _FOLDER)
    except OSError as exc:
        if exc.errno in (errno.ENOENT, errno.ENOTDIR, errno.ELOOP):
            return False
        raise
    try:
        removed = [_remove_file(folder, name) for name in (log.name, previous_run_log(log).name)]
    finally:
        os.close(folder)
    return any(removed)


def _remove_file(folder: int, name: str) -> bool:
    """Remove the regular file ``name`` of the open ``folder``; whether it was there."""
    try:
        if not stat.S_ISREG(os.stat(name, dir_fd=folder, follow_symlinks=False).st_mode):
            return False
        os.unlink(name, dir_fd=folder)
    except FileNotFoundError:
        return False
    return True


# What opening a lock file without following or creating anything meets where there is no file
# of ours: nothing, a link, a folder, a socket or device.
_NO_LOCK_FILE = frozenset({errno.ENOENT, errno.ELOOP, errno.EISDIR, errno.ENXIO, errno.ENOTDIR})


def remove_lock_file_if_free(path: Path) -> bool:
    """Remove the lock file ``path`` of a browser that is gone, as its holder: taken at once
    (never waiting; one held by another process is left), still the file at its path, a regular
    file in a folder that is no link, itself no link. Whoever locks it later makes a new one.
    Returns whether it went."""
    try:
        folder = os.open(path.parent, _FOLDER)
    except OSError as exc:
        if exc.errno in _NO_LOCK_FILE:
            return False
        raise
    try:
        try:
            fd = os.open(
                path.name, os.O_RDWR | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=folder
            )
        except OSError as exc:
            if exc.errno in _NO_LOCK_FILE:
                return False
            raise
        try:
            return _remove_held(folder, path.name, fd)
        finally:
            os.close(fd)  # releases the lock
    finally:
        os.close(folder)


def _remove_held(folder: int, name: str, fd: int) -> bool:
    held = os.fstat(fd)
    if not stat.S_ISREG(held.st_mode):
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        there = os.stat(name, dir_fd=folder, follow_symlinks=False)
    except (BlockingIOError, FileNotFoundError):
        return False  # held by another, or removed by its holder meanwhile
    if (there.st_dev, there.st_ino) != (held.st_dev, held.st_ino):
        return False  # replaced meanwhile: the one there now is not the one locked
    os.unlink(name, dir_fd=folder)
    return True
