"""Runtime records of the sessions' browsers: one owner-only JSON file per browser key.

A session's browser server writes the record of the browser it runs (state, pids, debugging
port, its own pid and socket, and the proxy the browser was started with); the daemon reads it
to decide whether an open may reuse that browser. Files are replaced atomically, so readers see
a whole record or none; changes take an exclusive lock on the record's lock file, so processes
never lose each other's updates. The lock file goes with the record. Its wait is bounded: a
holder keeps it for one read and write of a small file, so one that keeps it far longer is
stopped or hung, and is named in the refusal.
"""

from __future__ import annotations

import hashlib
import json
import logging
import time
from collections.abc import Callable
from contextlib import AbstractContextManager
from pathlib import Path

from pydantic import BaseModel, ConfigDict, Field, ValidationError
from tide_loom_kernel.infrastructure.runtime.files import atomic_write_text, ensure_private_dir
from tide_loom_kernel.infrastructure.runtime.process_util import same_process

from tide_loom_cli.command_daemon.paths import runtime_records_dir
from tide_loom_cli.command_daemon.session.errors import SessionStateError
from tide_loom_cli.conf.paths import root_dir
from tide_loom_cli.conf.root_identity import root_identity
from tide_loom_cli.enums import BrowserState
from tide_loom_cli.file_locks import (
    LockHolder,
    exclusive_file_lock,
    exclusive_file_lock_if_free,
    remove_lock_file,
)
from tide_loom_cli.full_disk import FULL_DISK_ADVICE, is_full_disk
from tide_loom_cli.session.boot import in_this_boot

logger = logging.getLogger(__name__)

PROXY_SIGNATURE_VERSION = 1

# How long a change waits for a record's lock, which its holders keep for one read and write of
# a small file: well past that on a busy machine, as the registry's writes wait.
RECORD_LOCK_WAIT = 30.0


def _now_ms() -> int:
    return int(time.time() * 1000)


class BrowserRuntimeRecord(BaseModel):
    """The browser a session's server runs for one browser key.

    ``proxy_*`` hold the normalised proxy signature (version ``proxy_signature_version``) the
    browser was started with; ``proxy_url`` may carry credentials, so ``repr`` leaves it out.
    Each ``*_started`` is the start time of the process whose pid is recorded beside it, and
    ``boot_id`` the boot they were taken in: a pid counts as that process only in that boot and
    while its start time still matches.
    """

    model_config = ConfigDict(extra="ignore", frozen=True)

    browser_key: str
    session_name: str
    browser_id: str
    browser_type: str
    runtime_id: str
    browser_state: str = BrowserState.STARTING.value
    browser_pid: int | None = None
    browser_started: str | None = None
    gateway_pid: int | None = None
    gateway_started: str | None = None
    cdp_port: int | None = None
    server_pid: int | None = None
    server_started: str | None = None
    server_socket: str | None = None
    boot_id: str | None = None
    proxy_session_id: int | None = None  # the server's proxy session of the running browser
    url: str | None = None
    proxy_signature_version: int | None = PROXY_SIGNATURE_VERSION
    proxy_type: int | None = None
    proxy_region: str | None = None
    proxy_url: str | None = Field(default=None, repr=False)
    static_proxy_id: int | None = None
    updated_at_ms: int = Field(default_factory=_now_ms)


def _file_stem(browser_key: str) -> str:
    # Keys hold session names and browser ids: user text, unfit as a file name. The root goes
    # in too: two roots may share one kernel root (TIDE_LOOM_KERNEL_ROOT), each with a browser
    # of the same id, and the runtime id names that browser's files there. The root by what it
    # is: every path to it must name one browser one runtime.
    named = root_identity(root_dir()) + b"\0" + browser_key.encode("utf-8")
    return hashlib.sha256(named).hexdigest()[:32]


def record_path(browser_key: str) -> Path:
    return runtime_records_dir() / f"{_file_stem(browser_key)}.json"


def _lock_path(browser_key: str) -> Path:
    return runtime_records_dir() / f"{_file_stem(browser_key)}.lock"


# The record's lock as its refusals name it. One that cannot be taken here (an odd file in its
# place, its folder a file) is a failure of this store (SessionStateError), not of the registry.
_RECORD_LOCK_NAME = "the browser runtime record lock"


def _record_lock(browser_key: str) -> AbstractContextManager[None]:
    """Hold the record's lock, waited for at most ``RECORD_LOCK_WAIT`` seconds."""
    lock = _lock_path(browser_key)

    def held_too_long(holder: LockHolder) -> SessionStateError:
        return SessionStateError(
            f"The browser runtime record lock {lock} has been held for more than "
            f"{RECORD_LOCK_WAIT:g} seconds by {holder.named()}. A record is written in a "
            "moment, so that process may be stopped or hung: let it go on or end it, then run "
            "the command again."
        )

    return exclusive_file_lock(
        lock,
        timeout=RECORD_LOCK_WAIT,
        held_too_long=held_too_long,
        what=_RECORD_LOCK_NAME,
        storage_error=SessionStateError,
    )


def runtime_id_for(browser_key: str) -> str:
    """The kernel's runtime id of the browser a key names in this root: a plain, stable path
    component."""
    return f"rt-{_file_stem(browser_key)[:16]}"


def _state_error(action: str, path: Path, exc: OSError) -> SessionStateError:
    advice = (
        FULL_DISK_ADVICE
        if is_full_disk(exc, path)
        else "Check that the tide-loom directory belongs to you and is writable."
    )
    return SessionStateError(
        f"Cannot {action} the browser runtime record {path}: {exc.strerror or exc}. {advice}"
    )


def load_browser_runtime_record(browser_key: str) -> BrowserRuntimeRecord | None:
    """The record of ``browser_key``, or none when there is none.

    A damaged record counts as none (it is logged and replaced by the next write).
    """
    path = record_path(browser_key)
    try:
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        return None
    except OSError as exc:
        raise _state_error("read", path, exc) from exc
    try:
        record = BrowserRuntimeRecord.model_validate(json.loads(text))
    except (ValueError, ValidationError):
        logger.warning("Ignoring a damaged browser runtime record", extra={"path": str(path)})
        return None
    return record if record.browser_key == browser_key else None


def _write(record: BrowserRuntimeRecord) -> None:
    path = record_path(record.browser_key)
    try:
        ensure_private_dir(path.parent)
        # Not synced to disk: a record names running processes, and a power cut ends them all,
        # so there is nothing to keep (a record left damaged counts as none). The sync would
        # cost every open of a running browser a disk flush.
        atomic_write_text(path, record.model_dump_json(indent=2) + "\n", durable=False)
    except OSError as exc:
        raise _state_error("write", path, exc) from exc


def _remove(browser_key: str) -> bool:
    path = record_path(browser_key)
    try:
        path.unlink()
    except FileNotFoundError:
        return False
    except OSError as exc:
        raise _state_error("remove", path, exc) from exc
    return True


def _store(record: BrowserRuntimeRecord) -> BrowserRuntimeRecord:
    stored = record.model_copy(update={"updated_at_ms": _now_ms()})
    _write(stored)
    return stored


RecordChange = Callable[[BrowserRuntimeRecord | None], BrowserRuntimeRecord | None]


def update_browser_runtime_record(
    browser_key: str, change: RecordChange
) -> BrowserRuntimeRecord | None:
    """Replace the record by ``change(current)`` under the record's lock; none removes it, the
    current record itself leaves the file untouched.

    Returns the record now stored.
    """
    with _record_lock(browser_key):
        return _kept_lock(_lock_path(browser_key), _apply(browser_key, change))


def update_browser_runtime_record_if_free(
    browser_key: str, change: RecordChange
) -> tuple[bool, BrowserRuntimeRecord | None]:
    """``update_browser_runtime_record`` when the record's lock is free now, so a caller on an
    event loop can make the change in place: (True, the record now stored). (False, None), and
    nothing changed, while another process holds the lock."""
    lock = _lock_path(browser_key)
    with exclusive_file_lock_if_free(
        lock, what=_RECORD_LOCK_NAME, storage_error=SessionStateError
    ) as taken:
        if not taken:
            return False, None
        return True, _kept_lock(lock, _apply(browser_key, change))


def _kept_lock(lock: Path, stored: BrowserRuntimeRecord | None) -> BrowserRuntimeRecord | None:
    """``stored``; the record's lock file, which the caller holds, goes when there is no record
    (so a private run's lock does not outlive its run)."""
    if stored is None:
        remove_lock_file(lock)
    return stored


def _apply(browser_key: str, change: RecordChange) -> BrowserRuntimeRecord | None:
    current = load_browser_runtime_record(browser_key)
    updated = change(current)
    if updated is current:
        return current
    if updated is None:
        _remove(browser_key)
        return None
    if updated.browser_key != browser_key:
        raise ValueError("a runtime record cannot change its browser key")
    return _store(updated)


def save_browser_runtime_record(record: BrowserRuntimeRecord) -> BrowserRuntimeRecord:
    with _record_lock(record.browser_key):
        return _store(record)


def delete_browser_runtime_record(browser_key: str) -> bool:
    """Remove the record, and its lock file; returns whether there was one."""
    with _record_lock(browser_key):
        removed = _remove(browser_key)
        remove_lock_file(_lock_path(browser_key))
        return removed


def runtime_is_routable(record: BrowserRuntimeRecord) -> bool:
    """Whether a session server can route to this runtime: it is recorded running, its browser
    process is still the one recorded and its debugging port is known."""
    return (
        record.browser_state == BrowserState.RUNNING
        and record.cdp_port is not None
        and in_this_boot(record.boot_id)
        and same_process(record.browser_pid, record.browser_started)
    )
