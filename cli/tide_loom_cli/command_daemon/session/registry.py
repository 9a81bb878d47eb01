"""The daemon's record of sessions' opens: one row per browser key, pending, running, failed, or
stopped once the session's server has ended.

The rows live in an owner-only SQLite file (they hold proxy URLs, which may carry credentials).
Every operation is one short transaction, and writers take the write lock up front and wait for
it, so the daemon, session servers and command lines can use the file at once from any thread.

A process keeps one connection per file, used by one thread at a time, so an open's marks cost
little more than their statements: the file is in write-ahead mode, a commit is not synced to
disk on its own (a power cut may lose the last marks, never the file), and a process that ends
leaves the log for the next one instead of folding it into the file and syncing on its way out.
The log is folded in once it holds a hundred pages.
"""

from __future__ import annotations

import asyncio
import contextlib
import json
import logging
import os
import sqlite3
import threading
import time
from collections.abc import Iterator, Mapping
from dataclasses import dataclass, field
from enum import StrEnum
from pathlib import Path
from typing import Any

from pydantic import BaseModel
from tide_loom_kernel.infrastructure.runtime.files import PRIVATE_FILE_MODE, ensure_private_dir

from tide_loom_cli.command_daemon.paths import session_registry_path
from tide_loom_cli.command_daemon.session.errors import SessionStateError
from tide_loom_cli.database_path import not_a_regular_file, not_a_regular_file_said
from tide_loom_cli.full_disk import FULL_DISK_ADVICE, is_full_disk
from tide_loom_cli.sqlite_codes import says_damaged

logger = logging.getLogger(__name__)

BUSY_TIMEOUT_SECONDS = 30.0

# Registry file -> (its connection, the file it was opened on: device and inode).
_connections: dict[Path, tuple[sqlite3.Connection, tuple[int, int]]] = {}
_connections_lock = threading.Lock()


class OpenState(StrEnum):
    PENDING = "pending"
    RUNNING = "running"
    FAILED = "failed"
    STOPPED = "stopped"


@dataclass(frozen=True, slots=True)
class OpenRecord:
    browser_key: str
    session_name: str
    state: str
    browser_type: str | None
    browser_id: str | None
    url: str | None
    proxy_type: int | None
    proxy_region: str | None
    proxy_url: str | None = field(repr=False)
    static_proxy_id: int | None
    error: str | None
    result: dict[str, Any] | None
    status: dict[str, Any] | None
    updated_at_ms: int


_COLUMNS = tuple(OpenRecord.__dataclass_fields__)
_SCHEMA = """
CREATE TABLE IF NOT EXISTS opens (
    browser_key TEXT PRIMARY KEY NOT NULL,
    session_name TEXT NOT NULL,
    state TEXT NOT NULL,
    browser_type TEXT,
    browser_id TEXT,
    url TEXT,
    proxy_type INTEGER,
    proxy_region TEXT,
    proxy_url TEXT,
    static_proxy_id INTEGER,
    error TEXT,
    result TEXT,
    status TEXT,
    updated_at_ms INTEGER NOT NULL
)
"""
_SELECT = f"SELECT {', '.join(_COLUMNS)} FROM opens"
_JSON_COLUMNS = ("result", "status")


def _now_ms() -> int:
    return int(time.time() * 1000)


def _json_text(value: Any) -> str | None:
    if value is None:
        return None
    if isinstance(value, BaseModel):
        value = value.model_dump(mode="json")
    return json.dumps(dict(value) if isinstance(value, Mapping) else value)


def _record(row: sqlite3.Row) -> OpenRecord:
    values = dict(row)
    for column in _JSON_COLUMNS:
        if values[column] is not None:
            values[column] = json.loads(values[column])
    return OpenRecord(**values)


def _upsert(values: dict[str, Any], *, keep_on_conflict: tuple[str, ...] = ()) -> str:
    """Insert a row, or on an existing browser key set every given column but ``keep_on_conflict``.

    Column names come from this module only, never from callers' text.
    """
    columns = list(values)
    assignments = ", ".join(
        f"{c} = excluded.{c}" for c in columns if c != "browser_key" and c not in keep_on_conflict
    )
    return (
        f"INSERT INTO opens ({', '.join(columns)}) VALUES ({', '.join('?' for _ in columns)}) "
        f"ON CONFLICT(browser_key) DO UPDATE SET {assignments}"
    )


class SessionRegistry:
    def __init__(self, path: str | os.PathLike[str] | None = None) -> None:
        self.path = Path(path) if path is not None else session_registry_path()

    # -- marks of the open pipeline ---------------------------------------------------------

    def mark_open_pending(
        self,
        *,
        session_name: str,
        browser_key: str,
        browser_type: str | None,
        browser_id: str | None,
        url: str | None,
        proxy_type: int | None,
        proxy_region: str | None,
        proxy_url: str | None,
        static_proxy_id: int | None,
    ) -> OpenRecord:
        """An open of ``browser_key`` in ``session_name`` has begun; the row starts afresh."""
        return self._write(
            {
                "browser_key": browser_key,
                "session_name": session_name,
                "state": OpenState.PENDING.value,
                "browser_type": browser_type,
                "browser_id": browser_id,
                "url": url,
                "proxy_type": proxy_type,
                "proxy_region": proxy_region,
                "proxy_url": proxy_url,
                "static_proxy_id": static_proxy_id,
                "error": None,
                "result": None,
                "status": None,
            }
        )

    def mark_open_running(
        self,
        *,
        result: Any,
        browser_key: str,
        browser_id: str | None,
        status: Any,
        proxy_type: int | None,
        proxy_region: str | None,
        proxy_url: str | None,
        static_proxy_id: int | None,
    ) -> OpenRecord:
        """The open of ``browser_key`` succeeded with ``result``; ``status`` is the session's
        route status when it answered. The session, type and URL stay those of the pending mark
        (taken from the result when there was none)."""
        return self._write(
            {
                "browser_key": browser_key,
                "session_name": getattr(result, "session_name", None) or "",
                "state": OpenState.RUNNING.value,
                "browser_type": getattr(result, "browser_type", None),
                "browser_id": browser_id,
                "url": getattr(result, "url", None),
                "proxy_type": proxy_type,
                "proxy_region": proxy_region,
                "proxy_url": proxy_url,
                "static_proxy_id": static_proxy_id,
                "error": None,
                "result": _json_text(result),
                "status": _json_text(status),
            },
            keep_on_conflict=("session_name", "browser_type", "url"),
        )

    def mark_open_failed(
        self,
        *,
        session_name: str,
        browser_key: str,
        browser_type: str | None,
        browser_id: str | None,
        url: str | None,
        error: str,
    ) -> OpenRecord:
        """The open of ``browser_key`` in ``session_name`` failed with ``error``."""
        return self._write(
            {
                "browser_key": browser_key,
                "session_name": session_name,
                "state": OpenState.FAILED.value,
                "browser_type": browser_type,
                "browser_id": browser_id,
                "url": url,
                "error": error,
                "result": None,
                "status": None,
            }
        )

    def mark_session_stopped(self, session_name: str) -> int:
        """The server of ``session_name`` has ended: its running opens are stopped. Returns how
        many rows changed."""
        with self._connection(write=True) as conn:
            changed = conn.execute(
                "UPDATE opens SET state = ?, updated_at_ms = ? "
                "WHERE session_name = ? AND state = ?",
                (OpenState.STOPPED.value, _now_ms(), session_name, OpenState.RUNNING.value),
            )
            return changed.rowcount

    # -- queries and reconciliation ---------------------------------------------------------

    def get_open(self, browser_key: str) -> OpenRecord | None:
        with self._connection() as conn:
            row = conn.execute(f"{_SELECT} WHERE browser_key = ?", (browser_key,)).fetchone()
        return None if row is None else _record(row)

    def session_opens(self, session_name: str) -> list[OpenRecord]:
        with self._connection() as conn:
            rows = conn.execute(
                f"{_SELECT} WHERE session_name = ? ORDER BY updated_at_ms, rowid", (session_name,)
            ).fetchall()
        return [_record(row) for row in rows]

    def fail_pending_opens(
        self, *, session_name: str, browser_key: str, error: str
    ) -> list[OpenRecord]:
        """Mark failed the opens still pending for the key in the session (either may be empty,
        then the other alone decides; both empty touch nothing). Returns the rows changed."""
        conditions = [("session_name", session_name), ("browser_key", browser_key)]
        given = [(column, value) for column, value in conditions if value]
        if not given:
            return []
        where = " AND ".join(f"{column} = ?" for column, _ in given)
        arguments = [value for _, value in given]
        with self._connection(write=True) as conn:
            keys = [
                row["browser_key"]
                for row in conn.execute(
                    f"SELECT browser_key FROM opens WHERE state = ? AND {where}",
                    (OpenState.PENDING.value, *arguments),
                )
            ]
            conn.executemany(
                "UPDATE opens SET state = ?, error = ?, updated_at_ms = ? WHERE browser_key = ?",
                [(OpenState.FAILED.value, error, _now_ms(), key) for key in keys],
            )
            return [
                _record(conn.execute(f"{_SELECT} WHERE browser_key = ?", (key,)).fetchone())
                for key in keys
            ]

    def forget_browser(self, browser_id: str) -> int:
        """Drop every row of ``browser_id`` (a deleted browser): their proxy URLs may hold a
        password, so the deleted content is overwritten and the write-ahead log emptied into
        the file. Returns how many rows went."""
        with self._connection() as conn:
            conn.execute("PRAGMA secure_delete=ON")  # this process's connection, from now on
        with self._connection(write=True) as conn:
            gone = conn.execute("DELETE FROM opens WHERE browser_id = ?", (str(browser_id),))
            count = gone.rowcount
        if count:
            with self._connection() as conn:
                conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        return count

    # -- storage ----------------------------------------------------------------------------

    def _write(
        self, values: dict[str, Any], *, keep_on_conflict: tuple[str, ...] = ()
    ) -> OpenRecord:
        values = {**values, "updated_at_ms": _now_ms()}
        with self._connection(write=True) as conn:
            conn.execute(_upsert(values, keep_on_conflict=keep_on_conflict), tuple(values.values()))
            row = conn.execute(
                f"{_SELECT} WHERE browser_key = ?", (values["browser_key"],)
            ).fetchone()
        return _record(row)

    @contextlib.contextmanager
    def _connection(self, *, write: bool = False) -> Iterator[sqlite3.Connection]:
        with _connections_lock:
            try:
                conn = self._open_connection()
                try:
                    if not write:
                        yield conn
                        return
                    conn.execute("BEGIN IMMEDIATE")
                    try:
                        yield conn
                    except BaseException:
                        conn.execute("ROLLBACK")
                        raise
                    conn.execute("COMMIT")
                except (sqlite3.Error, OSError):
                    # Whatever state the failure left it in, the next operation starts afresh.
                    self._drop_connection()
                    raise
            except (sqlite3.Error, OSError) as exc:
                raise self._unusable(exc) from exc

    def _unusable(self, exc: sqlite3.Error | OSError) -> SessionStateError:
        found = not_a_regular_file(self.path)
        if found is not None:
            return self._not_regular(found, exc)
        if says_damaged(exc):
            return SessionStateError(
                f"The session registry {self.path} is damaged or is not a tide-loom session "
                f"registry ({exc}). Move the file aside: the next command creates a new, empty "
                "one."
            )
        advice = (
            FULL_DISK_ADVICE
            if is_full_disk(exc, self.path)
            else "Check that the tide-loom directory belongs to you and is writable, "
            "then run the command again."
        )
        return SessionStateError(f"Cannot use the session registry {self.path}: {exc}. {advice}")

    def _not_regular(self, found: str, cause: Exception | None = None) -> SessionStateError:
        said = not_a_regular_file_said(f"The session registry {self.path}", found, cause)
        return SessionStateError(
            f"{said} Move it aside: the next command creates a new, empty one."
        )

    def _open_connection(self) -> sqlite3.Connection:
        """This process's connection to the file, made anew when the file was replaced. A link
        or anything else but a regular file in its place is refused before SQLite opens it:
        the rows hold proxy URLs, which must not go into a file that is not ours."""
        found = not_a_regular_file(self.path)
        if found is not None:
            raise self._not_regular(found)
        self._create_file()
        stat = os.stat(self.path)
        identity = (stat.st_dev, stat.st_ino)
        kept = _connections.get(self.path)
        if kept is not None and kept[1] == identity:
            return kept[0]
        self._drop_connection()
        conn = sqlite3.connect(
            self.path, timeout=BUSY_TIMEOUT_SECONDS, isolation_level=None, check_same_thread=False
        )
        try:
            conn.row_factory = sqlite3.Row
            conn.setconfig(sqlite3.SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, True)
            with contextlib.suppress(sqlite3.OperationalError):
                # Another process may hold the file in the old mode: it switches another time.
                conn.execute("PRAGMA journal_mode=WAL")
            conn.execute("PRAGMA synchronous=NORMAL")
            conn.execute("PRAGMA wal_autocheckpoint=100")
            conn.execute(_SCHEMA)
        except BaseException:
            conn.close()
            raise
        _connections[self.path] = (conn, identity)
        return conn

    def _drop_connection(self) -> None:
        kept = _connections.pop(self.path, None)
        if kept is not None:
            with contextlib.suppress(sqlite3.Error):
                kept[0].close()

    def _create_file(self) -> None:
        """Create the file owner-only before SQLite does (SQLite would follow the umask)."""
        if self.path.exists():
            return
        ensure_private_dir(self.path.parent)
        with contextlib.suppress(FileExistsError):
            fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_EXCL, PRIVATE_FILE_MODE)
            try:
                os.fchmod(fd, PRIVATE_FILE_MODE)  # the umask may have taken bits away
            finally:
                os.close(fd)


def forget_browser_opens(browser_id: str) -> int:
    """Drop a deleted browser's rows from the session registry, where there is one."""
    registry = SessionRegistry()
    if not registry.path.exists():
        return 0
    return registry.forget_browser(browser_id)


async def mark_session_ended(session_name: str) -> None:
    """The session's server has ended: its running opens are stopped (in a worker thread). A
    registry that cannot be written is a warning: the end goes on."""
    try:
        await asyncio.to_thread(SessionRegistry().mark_session_stopped, session_name)
    except SessionStateError:
        logger.warning("Could not mark the session's opens stopped", exc_info=True)
