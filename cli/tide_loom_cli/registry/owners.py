"""Owner locks of unfinished registry work: a browser recorded before its profile import ended.

The process that records such a browser holds an exclusive ``flock`` on the browser's owner lock
file, in a folder beside the registry, until it finishes or undoes that work. The operating
system drops the lock when its process ends, however it ends (``kill -9`` included), and every
process that shares the file sees it: one in another container or on another machine that
mounts the same home too, where a process id would name nothing. So the work is interrupted
exactly when its owner lock can be taken, and whoever takes it owns the undo until it lets go.

A released lock file is removed. A process that opened the file just before and takes its lock
then holds a lock on a name that is gone: the shared lock helper therefore checks that the name
still leads to the locked file, and opens it anew when it does not.

A process killed between the end of its work and the removal leaves the file: the sweep that
``browser list`` runs removes it (``remove_orphans``) once no unfinished work of the registry
names it, under its lock as its holders remove it.

Locks belong to open files, so two threads of one process exclude each other like two
processes; this process's own locks are kept in a table and count as held by a live owner.
"""

from __future__ import annotations

import functools
import os
import socket
import threading
from collections.abc import Callable
from pathlib import Path

from tide_loom_kernel.infrastructure.runtime.file_lock import (
    lock_file_names,
    remove_lock_file_if_free,
    take_lock_now,
)

from tide_loom_cli.file_locks import lock_file_storage
from tide_loom_cli.registry.errors import RegistryInvalidParamError
from tide_loom_cli.registry.validation import plain_name

# Lock file path to the descriptor that holds its lock, for every lock this process holds.
_held: dict[str, int] = {}
_held_guard = threading.Lock()


def owner_label() -> str:
    """Who recorded a piece of work, for people reading the registry: host and process id."""
    return f"{socket.gethostname()}:{os.getpid()}"


class OwnerLocks:
    """The owner locks of one registry's browsers, one file per browser in ``directory``."""

    def __init__(self, directory: Path) -> None:
        self.directory = directory.absolute()

    def _path(self, browser_id: str) -> Path:
        return self.directory / f"{plain_name(browser_id)}.lock"

    def _held_path(self, browser_id: str) -> str | None:
        """The lock file this process would hold for ``browser_id``; none for an id that names
        no file (no lock was ever taken for it)."""
        try:
            return str(self._path(browser_id))
        except RegistryInvalidParamError:
            return None

    def holds(self, browser_id: str) -> bool:
        """Whether this process holds the owner lock of ``browser_id``."""
        with _held_guard:
            return self._held_path(browser_id) in _held

    def take(self, browser_id: str) -> bool:
        """Take the owner lock of ``browser_id`` without waiting: false when another process
        (or another thread of this one) holds it; true when this process holds it now."""
        path = self._path(browser_id)
        with _held_guard:
            if str(path) in _held:
                return True
            with lock_file_storage():
                fd = take_lock_now(path, what="the browser registry's owner lock")
            if fd is None:
                return False
            _held[str(path)] = fd
            return True

    def release(self, browser_id: str) -> None:
        """Let go of the owner lock of ``browser_id`` if this process holds it."""
        path = self._held_path(browser_id)
        with _held_guard:
            fd = _held.pop(path, None) if path is not None else None
        if fd is None:
            return
        try:
            Path(path).unlink(missing_ok=True)  # while still locked, so no one holds the old file
        finally:
            os.close(fd)

    def remove_orphans(self, owns_work: Callable[[str], bool]) -> None:
        """Remove the lock files of the ids for which ``owns_work`` names no unfinished work,
        each only while no one holds it (taken without waiting) and ``owns_work``, asked again
        under its lock, still names none: every owner takes its lock before it records its work,
        so none can be recorded meanwhile. The lock of work still recorded is not even tried:
        one that waits for its undo is left to its claimant, who takes it without waiting."""
        for owner_id in lock_file_names(self.directory):
            path = self._held_path(owner_id)
            if path is None or owns_work(owner_id):
                continue
            with _held_guard:  # no thread of this process takes one meanwhile
                if path not in _held:
                    unowned = functools.partial(_not_working, owns_work, owner_id)
                    remove_lock_file_if_free(Path(path), unused=unowned)


def _not_working(owns_work: Callable[[str], bool], owner_id: str) -> bool:
    return not owns_work(owner_id)
