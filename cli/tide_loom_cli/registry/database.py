"""The registry's SQLite file: opened safely, versioned, and written one transaction at a time.

Several processes (command lines and the command daemon) use the file at once. It runs in WAL
mode, so readers never wait for a writer; writers take the write lock up front (BEGIN
IMMEDIATE) and wait up to ``BUSY_TIMEOUT_SECONDS`` for it, so no update is lost and no lock
error reaches a user while others are busy for a short while. Every connection lives for one
operation, which keeps the registry usable from any thread; a ``batch`` lets the operations of
one thread share one connection and one transaction (the stealth sync writes a page of server
browsers that way), each write still undone alone when it fails. A new file is built aside and
linked into place complete, so no process ever sees it half set up.

The file holds proxy credentials: it is created owner-only (0600), its WAL files inherit that
mode, a looser mode found on an existing file of ours is tightened, and every connection
overwrites what it deletes (secure_delete). A link or anything else but a regular file at its
path is refused before anything touches it: neither used nor changed through.
"""

from __future__ import annotations

import contextlib
import os
import re
import sqlite3
import stat
import threading
import time
import uuid
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path

from tide_loom_kernel.infrastructure.runtime.files import PRIVATE_FILE_MODE, ensure_private_dir

from tide_loom_cli.database_path import (
    not_a_regular_file,
    not_a_regular_file_said,
    odd_file_kind,
)
from tide_loom_cli.full_disk import FULL_DISK_ADVICE, is_full_disk
from tide_loom_cli.registry.errors import (
    RegistryCorruptError,
    RegistryInvalidParamError,
    RegistryStorageError,
)
from tide_loom_cli.registry.validation import not_utf8_message
from tide_loom_cli.sqlite_codes import primary_code, says_damaged

SCHEMA_VERSION = 3
# Earlier development builds numbered their files up to 6, in layouts this build cannot read;
# the next schema of ours is 7.
EARLIER_BUILDS_VERSIONS = range(SCHEMA_VERSION + 1, 7)
APPLICATION_ID = 0x544C5247  # marks the file as a tide-loom registry
BUSY_TIMEOUT_SECONDS = 30.0

_SCHEMA_V1 = (
    """
    CREATE TABLE browsers (
        id TEXT PRIMARY KEY NOT NULL,
        name TEXT NOT NULL,
        type TEXT NOT NULL,
        source TEXT NOT NULL,
        "desc" TEXT NOT NULL DEFAULT '',
        mode TEXT NOT NULL DEFAULT 'normal',
        proxy_type INTEGER,
        dynamic_proxy TEXT,
        custom_proxy TEXT,
        static_proxy_id INTEGER,
        confirm_before_use INTEGER NOT NULL DEFAULT 0,
        profile TEXT,
        source_profile TEXT,
        api_key_hash TEXT,
        created_at_ms INTEGER NOT NULL,
        updated_at_ms INTEGER NOT NULL
    )
    """,
    "CREATE INDEX browsers_by_type ON browsers (type)",
    """
    CREATE TABLE profiles (
        id TEXT PRIMARY KEY NOT NULL,
        path TEXT NOT NULL UNIQUE,
        browser_name TEXT,
        created_at_ms INTEGER NOT NULL,
        updated_at_ms INTEGER NOT NULL
    )
    """,
    "CREATE TABLE imports (name TEXT PRIMARY KEY NOT NULL, done_at_ms INTEGER NOT NULL)",
)

# Browsers created together with a profile import that has not finished: the record stands
# only once the import is done, and a record whose creating process died is undone.
_SCHEMA_V2 = (
    """
    CREATE TABLE pending_imports (
        browser_id TEXT PRIMARY KEY NOT NULL,
        owner TEXT NOT NULL,
        started_at_ms INTEGER NOT NULL
    )
    """,
)

# Stealth creates waiting for the server's answer: recorded before the server is asked, so a
# create killed meanwhile is undone (its server browser found by name) by the next command.
# ``known_server_ids``: the server browsers of its name there before it asked (JSON list of
# ids; null where it could not tell), never taken for its own. The moment it asked, on the boot
# clock with the boot's id and on the wall clock, and ``settles_in_ms``: how long after it the
# server may still act on it. ``found_server_id``: the server browser an undo found while the
# server could still act and could not delete (the server refused), the create's whenever the
# undo is retried.
_SCHEMA_V3 = (
    """
    CREATE TABLE pending_creates (
        intent_id TEXT PRIMARY KEY NOT NULL,
        name TEXT NOT NULL,
        api_key_hash TEXT,
        owner TEXT NOT NULL,
        known_server_ids TEXT,
        boot_id TEXT,
        started_boot_ms INTEGER NOT NULL,
        started_at_ms INTEGER NOT NULL,
        settles_in_ms INTEGER NOT NULL,
        found_server_id TEXT
    )
    """,
    # The folders under ``profiles/`` of browsers the registry let go (deleted, or undone as
    # interrupted creates): the only ones a sweep may remove, since a registry that merely does
    # not name a folder (new, emptied, restored from an older copy) proves nothing.
    """
    CREATE TABLE released_folders (
        browser_id TEXT PRIMARY KEY NOT NULL,
        released_at_ms INTEGER NOT NULL
    )
    """,
    # The marked folders that no record names and none let go, kept: each said once.
    """
    CREATE TABLE kept_folders (
        browser_id TEXT PRIMARY KEY NOT NULL,
        said_at_ms INTEGER NOT NULL
    )
    """,
)

# The tables this build added last: a file of this version without them is an earlier build's.
_NEWEST_TABLES = ("released_folders", "kept_folders")

# Entry i brings a file at schema version i to version i + 1.
_UPGRADES: tuple[tuple[str, ...], ...] = (_SCHEMA_V1, _SCHEMA_V2, _SCHEMA_V3)

_BUSY_CODES = frozenset({sqlite3.SQLITE_BUSY, sqlite3.SQLITE_LOCKED})
# What SQLite says of a file of ours at this version that lacks a part of this build's layout:
# an earlier development build wrote it under the same number.
_MISSING_PARTS = re.compile(r"no such (table|column)|table \S+ has no column named")


@contextmanager
def _transaction(conn: sqlite3.Connection) -> Iterator[sqlite3.Connection]:
    conn.execute("BEGIN IMMEDIATE")
    try:
        yield conn
    except BaseException:
        if conn.in_transaction:
            conn.execute("ROLLBACK")
        raise
    conn.execute("COMMIT")


@contextmanager
def _savepoint(conn: sqlite3.Connection) -> Iterator[sqlite3.Connection]:
    """One write inside a batch's transaction: undone alone when it raises."""
    conn.execute("SAVEPOINT one_write")
    try:
        yield conn
    except BaseException:
        if conn.in_transaction:  # an I/O error may have ended the whole transaction
            conn.execute("ROLLBACK TO one_write")
            conn.execute("RELEASE one_write")
        raise
    conn.execute("RELEASE one_write")


def _pragma(conn: sqlite3.Connection, name: str) -> int | str:
    return conn.execute(f"PRAGMA {name}").fetchone()[0]


def _use_wal(conn: sqlite3.Connection) -> None:
    """Switch a file that is not in WAL mode yet (one we did not create) to it.

    The switch needs the file to itself and SQLite does not wait for that, so it is retried
    for as long as a write would wait.
    """
    deadline = time.monotonic() + BUSY_TIMEOUT_SECONDS
    while str(_pragma(conn, "journal_mode")).lower() != "wal":
        try:
            conn.execute("PRAGMA journal_mode=WAL")
        except sqlite3.OperationalError as exc:
            if primary_code(exc) not in _BUSY_CODES or time.monotonic() > deadline:
                raise
            time.sleep(0.01)


def _scrub_deleted_rows(conn: sqlite3.Connection) -> None:
    """Deleted rows are overwritten, not left in free pages: a deleted browser's proxy password
    must not stay in the file. Set on every connection, whatever SQLite's built-in default."""
    conn.execute("PRAGMA secure_delete = ON")


def _make_private(path: Path) -> None:
    """Tighten the mode of our file at ``path`` to owner-only, through the file itself: a link
    put in its place meanwhile is refused (ELOOP), never followed."""
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        info = os.fstat(fd)
        if stat.S_ISREG(info.st_mode) and info.st_uid == os.getuid():
            os.fchmod(fd, PRIVATE_FILE_MODE)
    finally:
        os.close(fd)


def _create_private_file(path: Path) -> None:
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, PRIVATE_FILE_MODE)
    try:
        os.fchmod(fd, PRIVATE_FILE_MODE)  # the umask may have taken bits away
    finally:
        os.close(fd)


class RegistryDatabase:
    def __init__(self, path: Path) -> None:
        self.path = path
        self._batches = threading.local()

    @contextmanager
    def batch(self) -> Iterator[None]:
        """Every read and write of this thread inside the block uses one connection and one
        transaction, committed when the block ends, also when it raises: each write is whole
        or undone alone, as it would be in its own transaction. Nested blocks join the outer one.
        """
        if self._batch_connection() is not None:
            yield
            return
        with self._translated_errors(), self._connection() as conn:
            conn.execute("BEGIN IMMEDIATE")
            self._batches.conn = conn
            try:
                yield
            finally:
                self._batches.conn = None
                if conn.in_transaction:
                    conn.execute("COMMIT")

    def _batch_connection(self) -> sqlite3.Connection | None:
        return getattr(self._batches, "conn", None)

    @contextmanager
    def reading(self) -> Iterator[sqlite3.Connection]:
        batched = self._batch_connection()
        if batched is not None:
            with self._translated_errors():
                yield batched
            return
        with self._translated_errors(), self._connection() as conn:
            yield conn

    @contextmanager
    def writing(self) -> Iterator[sqlite3.Connection]:
        """One write transaction: committed when the block ends, rolled back when it raises."""
        batched = self._batch_connection()
        if batched is not None:
            with self._translated_errors(), _savepoint(batched):
                yield batched
            return
        with self._translated_errors(), self._connection() as conn, _transaction(conn):
            yield conn

    def write_one(self, sql: str, parameters: tuple[object, ...]) -> None:
        """One statement written on its own; inside a batch it joins the batch's transaction
        without a savepoint, since a statement that fails changes nothing."""
        batched = self._batch_connection()
        if batched is None:
            with self.writing() as conn:
                conn.execute(sql, parameters)
            return
        with self._translated_errors():
            batched.execute(sql, parameters)

    @contextmanager
    def _connection(self) -> Iterator[sqlite3.Connection]:
        self._prepare_file()
        conn = sqlite3.connect(self.path, timeout=BUSY_TIMEOUT_SECONDS, isolation_level=None)
        try:
            _scrub_deleted_rows(conn)
            conn.row_factory = sqlite3.Row
            _use_wal(conn)
            self._ensure_schema(conn)
            yield conn
        finally:
            conn.close()

    def _prepare_file(self) -> None:
        """Create the file where there is none; refuse anything but a regular file in its place
        (a link among them: what it points to is not ours) before anything touches it."""
        try:
            info = os.lstat(self.path)
        except FileNotFoundError:
            info = None
        found = None if info is None else odd_file_kind(info.st_mode)
        if found is not None:
            raise self._not_regular(found)
        try:
            if info is None:
                self._create_file()
            elif stat.S_IMODE(info.st_mode) != PRIVATE_FILE_MODE and info.st_uid == os.getuid():
                _make_private(self.path)
        except OSError as exc:
            raise RegistryStorageError(
                f"Cannot create the browser registry {self.path}: {exc.strerror or exc}."
            ) from exc

    def _create_file(self) -> None:
        """Build a complete registry (WAL mode, schema) aside, then link it into place.

        The file thus never appears half set up, and of several processes creating it at
        once the first link wins while the others use that file.
        """
        ensure_private_dir(self.path.parent)
        staging = self.path.with_name(f".{self.path.name}.{uuid.uuid4().hex[:8]}.new")
        try:
            _create_private_file(staging)
            conn = sqlite3.connect(staging, isolation_level=None)
            try:
                _scrub_deleted_rows(conn)
                conn.execute("PRAGMA journal_mode=WAL")
                self._ensure_schema(conn)
            finally:
                conn.close()
            try:
                os.link(staging, self.path)
            except FileExistsError:
                pass
            except OSError:
                # No hard links on this file system: claim the name with an empty file,
                # which the first connection sets up in place.
                with contextlib.suppress(FileExistsError):
                    _create_private_file(self.path)
        finally:
            for suffix in ("", "-wal", "-shm", "-journal"):
                Path(f"{staging}{suffix}").unlink(missing_ok=True)

    def _ensure_schema(self, conn: sqlite3.Connection) -> None:
        if _pragma(conn, "user_version") == SCHEMA_VERSION:
            self._check_ours(conn)
            self._check_layout(conn)
            return
        with _transaction(conn):
            version = int(_pragma(conn, "user_version"))
            if version in EARLIER_BUILDS_VERSIONS:
                raise self._of_an_earlier_build(f"schema version {version}")
            if version > SCHEMA_VERSION:
                raise RegistryStorageError(
                    f"The browser registry {self.path} was written by a newer tide-loom (schema "
                    f"version {version}, this one knows {SCHEMA_VERSION}). Upgrade tide-loom."
                )
            if version == 0:
                if conn.execute("SELECT count(*) FROM sqlite_master").fetchone()[0]:
                    raise self._not_ours()
            else:
                self._check_ours(conn)
            for statements in _UPGRADES[version:]:
                for statement in statements:
                    conn.execute(statement)
            conn.execute(f"PRAGMA application_id = {APPLICATION_ID:d}")
            conn.execute(f"PRAGMA user_version = {SCHEMA_VERSION:d}")

    def _check_ours(self, conn: sqlite3.Connection) -> None:
        if _pragma(conn, "application_id") != APPLICATION_ID:
            raise self._not_ours()

    def _check_layout(self, conn: sqlite3.Connection) -> None:
        """A file of this version's number that lacks the tables this build added last was
        written by an earlier development build under the same number."""
        found = conn.execute(
            f"SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
            f"({', '.join('?' for _ in _NEWEST_TABLES)})",
            _NEWEST_TABLES,
        ).fetchone()[0]
        if found != len(_NEWEST_TABLES):
            tables = " and ".join(_NEWEST_TABLES)
            raise self._of_an_earlier_build(f"schema version {SCHEMA_VERSION} without {tables}")

    def _of_an_earlier_build(self, what: str) -> RegistryStorageError:
        return RegistryStorageError(
            f"The browser registry {self.path} was written by an earlier development build of "
            f"tide-loom ({what}), which this build cannot read. {self._move_aside_advice()}"
        )

    def _move_aside_advice(self, what: str = "the file") -> str:
        return (
            f"Move {what} aside and run the command again: a new registry is created and your "
            "server browsers are synced into it. Local Chrome browsers are not brought back; "
            f"their folders stay in {self.path.with_name('profiles')}."
        )

    def _not_regular(self, found: str, cause: Exception | None = None) -> RegistryStorageError:
        said = not_a_regular_file_said(f"The browser registry {self.path}", found, cause)
        return RegistryStorageError(f"{said} {self._move_aside_advice('it')}")

    def _not_ours(self) -> RegistryCorruptError:
        return RegistryCorruptError(
            f"The browser registry {self.path} is an SQLite database of another program, not a "
            "tide-loom registry. Move it aside and run the command again."
        )

    @contextmanager
    def _translated_errors(self) -> Iterator[None]:
        try:
            yield
        except sqlite3.Error as exc:
            raise self._storage_error(exc) from exc
        except UnicodeEncodeError as exc:
            # Command-line bytes that are not UTF-8 arrive as lone surrogates, which SQLite
            # cannot store or look up.
            raise RegistryInvalidParamError(not_utf8_message(exc.object)) from None

    def _storage_error(self, exc: sqlite3.Error) -> RegistryStorageError:
        code = primary_code(exc)
        found = not_a_regular_file(self.path)
        if found is not None:
            return self._not_regular(found, exc)
        if says_damaged(exc):
            return RegistryCorruptError(
                f"The browser registry {self.path} is damaged or is not a tide-loom registry "
                f"({exc}). {self._move_aside_advice()}"
            )
        if isinstance(exc, sqlite3.OperationalError) and _MISSING_PARTS.match(str(exc)):
            return self._of_an_earlier_build(str(exc))
        if code in _BUSY_CODES:
            return RegistryStorageError(
                f"The browser registry {self.path} stayed locked by another tide-loom process "
                f"for more than {BUSY_TIMEOUT_SECONDS:g} seconds. Run the command again."
            )
        if is_full_disk(exc, self.path):
            return RegistryStorageError(
                f"Cannot use the browser registry {self.path}: {exc}. {FULL_DISK_ADVICE}"
            )
        return RegistryStorageError(f"Cannot use the browser registry {self.path}: {exc}.")
