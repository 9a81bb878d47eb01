"""The operations lock of one browser: one command at a time changes a browser's profile.

An exclusive ``flock`` on ``<root>/locks/<browser id>.lock``, so command lines in different
processes (and threads of one process) take turns. The kernel drops the lock when its holder
exits, however it exits, so a crashed command never leaves a browser locked. Lock files are
kept: removing one while another process waits on it would let a third take a second lock.
"""

from __future__ import annotations

import fcntl
import logging
import os
import time
from collections.abc import Iterator
from contextlib import AbstractContextManager, contextmanager
from pathlib import Path

from tide_loom_kernel.infrastructure.runtime.files import PRIVATE_FILE_MODE

from tide_loom_cli.conf.paths import root_dir
from tide_loom_cli.file_locks import ensure_lock_folder, flock, require_locks_in
from tide_loom_cli.registry.errors import RegistryBrowserRunningError, RegistryStorageError
from tide_loom_cli.registry.validation import plain_name

logger = logging.getLogger(__name__)

OPS_LOCK_TIMEOUT_SECONDS = 120.0
_RETRY_SECONDS = 0.05


def ops_lock_path(browser_id: str) -> Path:
    return root_dir() / "locks" / f"{plain_name(browser_id)}.lock"


def require_ops_locks() -> None:
    """Check, before a command does work that will need an operations lock, that one can be
    taken here (``RegistryStorageError`` saying why not)."""
    require_locks_in(root_dir() / "locks")


def _open_lock_file(path: Path) -> int:
    ensure_lock_folder(path.parent)
    # O_NOFOLLOW: a link planted in the lock's place must not make us create files elsewhere.
    flags = os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC
    try:
        return os.open(path, flags, PRIVATE_FILE_MODE)
    except OSError as exc:
        raise RegistryStorageError(
            f"Cannot open the browser's operations lock {path}: {exc.strerror or exc}. Remove "
            "that file if it is not a regular file, then run the command again."
        ) from exc


# What a holder that says what it does writes into the lock file while it holds the lock.
_DOING_BYTES = 200


def _holder_doing(fd: int) -> str:
    """What the holder of the lock on ``fd`` said it is doing; empty when it said nothing."""
    try:
        return os.pread(fd, _DOING_BYTES, 0).decode("utf-8", "replace").strip()
    except OSError:
        return ""


def _say_doing(fd: int, doing: str | None) -> None:
    """Best effort: a refusal only words itself from it."""
    try:
        os.ftruncate(fd, 0)
        if doing:
            os.pwrite(fd, doing.encode("utf-8")[:_DOING_BYTES], 0)
    except OSError:
        pass


def _busy(browser_id: str, timeout: float, fd: int) -> RegistryBrowserRunningError:
    if timeout <= 0:
        # Imports and creates say nothing: a holder that says nothing is one of them.
        doing = _holder_doing(fd) or "importing a profile into it, or creating it"
        return RegistryBrowserRunningError(
            f'Browser "{browser_id}" is busy: another tide-loom command is working on it '
            f"({doing}). Run the command again when that one has finished."
        )
    return RegistryBrowserRunningError(
        f'Browser "{browser_id}" is busy: another tide-loom command has been working on it for '
        f"more than {timeout:g} seconds. Run the command again when that one has finished."
    )


def _wait_for_lock(fd: int, path: Path, browser_id: str, timeout: float) -> None:
    deadline = time.monotonic() + timeout
    waiting = False
    while True:
        try:
            flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, path)
            return
        except BlockingIOError:
            if time.monotonic() >= deadline:
                raise _busy(browser_id, timeout, fd) from None
            if not waiting:
                logger.info("Waiting for another command working on browser %s", browser_id)
                waiting = True
        time.sleep(_RETRY_SECONDS)


@contextmanager
def acquire_ops_lock(
    browser_id: str, *, timeout: float = OPS_LOCK_TIMEOUT_SECONDS, doing: str | None = None
) -> Iterator[None]:
    """Hold browser ``browser_id``'s operations lock for the ``with`` block.

    Waits up to ``timeout`` seconds for another holder, then raises
    ``RegistryBrowserRunningError``. ``doing`` ("deleting it") is what a command refused
    meanwhile is told this holder does.
    """
    path = ops_lock_path(browser_id)
    fd = _open_lock_file(path)
    try:
        _wait_for_lock(fd, path, browser_id, timeout)
        try:
            _say_doing(fd, doing)
            yield
        finally:
            # The file is kept for the next holder, who may say nothing.
            _say_doing(fd, None)
            fcntl.flock(fd, fcntl.LOCK_UN)
    finally:
        os.close(fd)


def acquire_ops_lock_now(
    browser_id: str, *, doing: str | None = None
) -> AbstractContextManager[None]:
    """Hold browser ``browser_id``'s operations lock for the ``with`` block, refused at once
    (``RegistryBrowserRunningError``) while another command holds it: for a command that must
    not wait for an import to end, such as a delete."""
    return acquire_ops_lock(browser_id, timeout=0, doing=doing)
