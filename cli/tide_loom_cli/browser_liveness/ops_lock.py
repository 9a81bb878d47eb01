"""The operations lock of one browser: one command at a time changes a browser's profile.

An exclusive ``flock`` on ``<root>/locks/<browser id>.lock`` (the shared lock helper's), so
command lines in different processes (and threads of one process) take turns. The kernel drops
the lock when its holder exits, however it exits, so a crashed command never leaves a browser
locked. Lock files are kept: a browser's next command takes the same file.

A delete removes its browser's lock file once the record is gone; one killed in between leaves
it, and the list's sweep removes it later (``remove_orphan_ops_lock_files``).

A refusal names the process that holds the lock and what it does, and is worth retrying once
that one has finished: its answer's data says so.
"""

from __future__ import annotations

import functools
import logging
import os
from collections.abc import Iterator
from contextlib import AbstractContextManager, contextmanager
from pathlib import Path
from typing import TYPE_CHECKING

from tide_loom_kernel.infrastructure.runtime.file_lock import (
    holder_of_file,
    lock_file_names,
    remove_lock_file_if_free,
    take_lock_now,
    take_lock_waiting,
)
from tide_loom_kernel.infrastructure.runtime.lock_holder import LockHolder

from tide_loom_cli.conf.paths import root_dir
from tide_loom_cli.file_locks import lock_file_storage, require_locks_in
from tide_loom_cli.registry.errors import RegistryBrowserRunningError, RegistryInvalidParamError
from tide_loom_cli.registry.validation import plain_name

if TYPE_CHECKING:
    from tide_loom_cli.registry.store import Registry

logger = logging.getLogger(__name__)

OPS_LOCK_TIMEOUT_SECONDS = 120.0
# How long a command that must not wait for an import still waits for the lock: a folder sweep or
# a session server recording a start holds it for a moment only.
BRIEF_HOLD_SECONDS = 5.0
# What a refusal's answer carries: the lock is held for a while only, so trying again helps.
RETRY_DATA = {"retryable": True, "next_action": "retry"}
_WHAT = "the browser's operations lock"


def _locks_dir() -> Path:
    return root_dir() / "locks"


def ops_lock_path(browser_id: str) -> Path:
    return _locks_dir() / f"{plain_name(browser_id)}.lock"


def require_ops_locks() -> None:
    """Check, before a command does work that will need an operations lock, that one can be
    taken here (``RegistryStorageError`` saying why not)."""
    require_locks_in(_locks_dir())


def _busy(browser_id: str, waited: float, holder: LockHolder) -> RegistryBrowserRunningError:
    """``waited``: the seconds the refused command waited, said where it waited for long (0:
    it did not, or only for a holder of a moment)."""
    if waited <= 0:
        message = (
            f'Browser "{browser_id}" is busy: another tide-loom command is working on it '
            f"({holder.named()}). Run the command again when that one has finished."
        )
    else:
        message = (
            f'Browser "{browser_id}" is busy: another tide-loom command ({holder.named()}) has '
            f"been working on it for more than {waited:g} seconds. Run the command again when "
            "that one has finished."
        )
    return RegistryBrowserRunningError(message, error_data=dict(RETRY_DATA))


def _taken(
    browser_id: str, path: Path, timeout: float, doing: str | None, *, said_wait: float
) -> int:
    def refuse(holder: LockHolder) -> RegistryBrowserRunningError:
        return _busy(browser_id, said_wait, holder)

    with lock_file_storage():
        if timeout <= 0:
            fd = take_lock_now(path, what=_WHAT, doing=doing)
            if fd is None:
                raise refuse(holder_of_file(path, what=_WHAT))
            return fd
        return take_lock_waiting(
            path,
            timeout=timeout,
            what=_WHAT,
            doing=doing,
            held_too_long=refuse,
            waiting=lambda: logger.info(
                "Waiting for another command working on browser %s", browser_id
            ),
        )


@contextmanager
def acquire_ops_lock(
    browser_id: str, *, timeout: float | None = None, doing: str | None = None
) -> Iterator[None]:
    """Hold browser ``browser_id``'s operations lock for the ``with`` block.

    Waits up to ``timeout`` seconds (``OPS_LOCK_TIMEOUT_SECONDS`` without it) for another
    holder, then raises ``RegistryBrowserRunningError`` naming it. ``doing`` ("deleting it") is
    what a command refused meanwhile is told this holder does (what this process runs, without
    it).
    """
    wait = OPS_LOCK_TIMEOUT_SECONDS if timeout is None else timeout
    with _holding(_taken(browser_id, ops_lock_path(browser_id), wait, doing, said_wait=wait)):
        yield


@contextmanager
def _holding(fd: int) -> Iterator[None]:
    try:
        yield
    finally:
        os.close(fd)


def acquire_ops_lock_now(
    browser_id: str, *, doing: str | None = None
) -> AbstractContextManager[None]:
    """Hold browser ``browser_id``'s operations lock for the ``with`` block, refused at once
    (``RegistryBrowserRunningError``) while another command holds it: for work that is put off
    while another command works on the browser, such as the folder sweep."""
    return acquire_ops_lock(browser_id, timeout=0, doing=doing)


@contextmanager
def acquire_ops_lock_past_brief_holds(
    browser_id: str, *, doing: str | None = None
) -> Iterator[None]:
    """Hold browser ``browser_id``'s operations lock for the ``with`` block, waiting only for a
    holder of a moment (``BRIEF_HOLD_SECONDS``), then refused as ``acquire_ops_lock_now`` is:
    for a delete, which must not wait for an import to end, yet should not be refused for a
    sweep that looks at the browser's folder meanwhile."""
    path = ops_lock_path(browser_id)
    with _holding(_taken(browser_id, path, BRIEF_HOLD_SECONDS, doing, said_wait=0)):
        yield


def _not_named(registry: Registry, browser_id: str) -> bool:
    return not registry.names_browser(browser_id)


def remove_orphan_ops_lock_files(registry: Registry) -> None:
    """Remove the lock files of browsers that ``registry`` does not name (a delete killed between
    dropping the record and removing the file leaves one), each only under its lock, taken
    without waiting (one held is left), the registry asked again under it. The lock of a browser
    it names is not even tried: the browser keeps its file."""
    named = registry.named_browser_ids()
    for browser_id in lock_file_names(_locks_dir()):
        if browser_id in named:
            continue
        try:
            path = ops_lock_path(browser_id)
        except RegistryInvalidParamError:
            continue  # no browser's id names it: not a file of ours
        remove_lock_file_if_free(path, unused=functools.partial(_not_named, registry, browser_id))
