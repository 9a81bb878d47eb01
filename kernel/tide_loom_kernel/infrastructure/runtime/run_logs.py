"""Logs that keep the recent runs only. A log that every run of a name appends to would grow
with each run: as a run begins, the log of the run before becomes ``<log>.1`` (replacing the
one before that), and the new run writes a fresh log.

Only regular files are moved, replaced or written: anything else at either name (a folder, a
link) is left alone and said in one warning, and the run goes on (its log afresh, or none)."""

from __future__ import annotations

import contextlib
import errno
import logging
import os
import stat
from collections.abc import Callable
from pathlib import Path

from tide_loom_kernel.infrastructure.runtime.files import PRIVATE_FILE_MODE

logger = logging.getLogger(__name__)

PREVIOUS_RUN_SUFFIX = ".1"
# What opening something that is no regular file for writing says, without following a link
# or waiting for a reader: a link, a folder, a pipe no one reads.
_NOT_A_FILE_ERRNOS = frozenset({errno.ELOOP, errno.EISDIR, errno.ENXIO})


def previous_run_log(log: Path) -> Path:
    """Where the log of the run before the latest one is kept."""
    return log.with_name(log.name + PREVIOUS_RUN_SUFFIX)


def _regular_or_missing(path: Path) -> bool:
    try:
        return stat.S_ISREG(os.stat(path, follow_symlinks=False).st_mode)
    except FileNotFoundError:
        return True


def _left_alone(path: Path, outcome: str) -> None:
    logger.warning(
        "%s is not a regular file: it is left alone, and %s. Move it away to have the log again.",
        path,
        outcome,
    )


def begin_run_log(log: Path, *, dropping: Callable[[Path], None] = lambda path: None) -> None:
    """Before a run that writes ``log`` starts (one run of the name at a time, as its caller
    ensures): the log of the run before becomes ``previous_run_log(log)``. Where something else
    than a regular file is at that name, the log of the run before is dropped instead, so this
    run's starts afresh; where one is at the log's own name, this run keeps no log
    (``open_run_log``). Either is said in one warning. ``dropping`` is told of each log that is
    about to go."""
    if not _regular_or_missing(log):
        _left_alone(log, "this run keeps no log")
        return
    previous = previous_run_log(log)
    if _regular_or_missing(previous):
        dropping(previous)
        try:
            os.replace(log, previous)
            return
        except FileNotFoundError:
            return
        except OSError as exc:
            if exc.errno not in (errno.EISDIR, errno.ENOTDIR, errno.ENOTEMPTY):
                raise  # else: something else took either name meanwhile
    _left_alone(previous, f"the log {log} starts afresh without the run before")
    dropping(log)
    with contextlib.suppress(FileNotFoundError, IsADirectoryError):
        os.unlink(log)


def open_run_log(log: Path) -> int | None:
    """``log`` opened for this run to append to (made owner-only where missing); none where
    something else than a regular file is in its place (as ``begin_run_log`` said): that is
    left alone, and the run keeps no log."""
    try:
        fd = os.open(
            log,
            os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
            PRIVATE_FILE_MODE,
        )
    except OSError as exc:
        if exc.errno in _NOT_A_FILE_ERRNOS:
            return None
        raise
    if stat.S_ISREG(os.fstat(fd).st_mode):
        os.set_blocking(fd, True)
        return fd
    os.close(fd)
    return None
