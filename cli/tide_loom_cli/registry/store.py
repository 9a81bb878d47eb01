"""The local browser registry: browsers and local Chrome profiles, kept in one SQLite file."""

from __future__ import annotations

import functools
import json
import logging
import time
import uuid
from collections.abc import Callable, Iterable, Mapping, Sequence
from contextlib import AbstractContextManager
from pathlib import Path
from typing import TYPE_CHECKING, Any

from pydantic import ValidationError
from pydantic_core import SchemaValidator, core_schema

from tide_loom_cli.boot_clock import Moment
from tide_loom_cli.enums import BrowserSource, BrowserType
from tide_loom_cli.registry.create_window import CreateWindow
from tide_loom_cli.registry.errors import (
    RegistryBrowserNotFoundError,
    RegistryBrowserRunningError,
    RegistryCorruptError,
    RegistryDuplicateBrowserNameError,
    RegistryInvalidParamError,
)
from tide_loom_cli.registry.folder_records import FolderRecords, record_release
from tide_loom_cli.registry.owners import OwnerLocks, owner_label
from tide_loom_cli.registry.records import BROWSER_COLUMNS, RegistryBrowser
from tide_loom_cli.registry.validation import plain_name

if TYPE_CHECKING:
    import sqlite3

logger = logging.getLogger(__name__)

# Fields that ``update_browser`` may change; column names never come from callers' text.
UPDATABLE_FIELDS = frozenset(BROWSER_COLUMNS) - {
    "id",
    "type",
    "source",
    "created_at_ms",
    "updated_at_ms",
}
_SERVER_SYNCED = (
    "name",
    "desc",
    "mode",
    "proxy_type",
    "dynamic_proxy",
    "custom_proxy",
    "static_proxy_id",
    "api_key_hash",
)
_CREATE_REFRESHED = tuple(
    c for c in BROWSER_COLUMNS if c not in ("id", "source", "created_at_ms", "updated_at_ms")
)
_INTEGER_FIELDS = frozenset({"proxy_type", "static_proxy_id", "created_at_ms", "updated_at_ms"})
# SQLite's integers are signed 64-bit.
_LARGEST_INTEGER = 2**63 - 1

_COLUMN_LIST = ", ".join(f'"{c}"' for c in BROWSER_COLUMNS)
_PLACEHOLDERS = ", ".join("?" for _ in BROWSER_COLUMNS)
_SELECT_BROWSERS = f"SELECT {_COLUMN_LIST} FROM browsers"
# Each row as one JSON object that SQLite writes.
_SELECT_DOCUMENTS = (
    "SELECT json_object("
    + ", ".join(f"'{c}', \"{c}\"" for c in BROWSER_COLUMNS)
    + ") FROM browsers"
)
_INSERT_BROWSER = f"INSERT INTO browsers ({_COLUMN_LIST}) VALUES ({_PLACEHOLDERS})"
_ORDER = " ORDER BY created_at_ms, rowid"
_FORGET_CREATE = "DELETE FROM pending_creates WHERE intent_id = ?"
# How long after it asks the server may still act on a create whose creator says nothing: the
# default wait for an answer, twice, and half a minute more.
SETTLE_SECONDS = 90.0
_WINDOW_COLUMNS = "boot_id, started_boot_ms, started_at_ms, settles_in_ms"
_MARK_PENDING = (
    "INSERT OR REPLACE INTO pending_imports (browser_id, owner, started_at_ms) VALUES (?, ?, ?)"
)
# Another browser of the same name that a listing would show beside the new one: those of the
# same API key and those tied to none (a browser tied to no key is listed with every key's).
_SAME_NAME = (
    "SELECT id FROM browsers WHERE name = :name AND id != :id"
    " AND (api_key_hash IS NULL OR :key_hash IS NULL OR api_key_hash = :key_hash) LIMIT 1"
)


def _now_ms() -> int:
    return int(time.time() * 1000)


def _new_id() -> str:
    return uuid.uuid4().hex[:16]


_INSERT_MISSING = f"INSERT OR IGNORE INTO browsers ({_COLUMN_LIST}) VALUES ({_PLACEHOLDERS})"


def _upsert(columns: tuple[str, ...], *, only_on_change: bool) -> str:
    """Insert a browser, or on an existing id set ``columns`` (and the update time).

    With ``only_on_change`` an existing record whose ``columns`` all match is left untouched.
    """
    assignments = ", ".join(f'"{c}" = excluded."{c}"' for c in (*columns, "updated_at_ms"))
    sql = f"{_INSERT_BROWSER} ON CONFLICT(id) DO UPDATE SET {assignments}"
    if only_on_change:
        changed = " OR ".join(f'browsers."{c}" IS NOT excluded."{c}"' for c in columns)
        sql += f" WHERE {changed}"
    return sql


_SYNC_FROM_SERVER = _upsert(_SERVER_SYNCED, only_on_change=True)
# The same, but a browser new to the registry that bears the name of a create of the same API
# key still waiting for the server's answer is left out: it is that create's, recorded (or
# undone) by the create. Another account's create cannot have made it.
_SYNC_UNLESS_CREATING = _SYNC_FROM_SERVER.replace(
    f"VALUES ({_PLACEHOLDERS})",
    f"SELECT {_PLACEHOLDERS} WHERE EXISTS (SELECT 1 FROM browsers WHERE id = ?)"
    " OR NOT EXISTS (SELECT 1 FROM pending_creates WHERE name = ?"
    " AND (api_key_hash IS NULL OR ? IS NULL OR api_key_hash = ?))",
)
_SAME_NAME_CREATING = (
    f"SELECT found_server_id, {_WINDOW_COLUMNS} FROM pending_creates WHERE name = :name"
    " AND intent_id IS NOT :intent"
    " AND (api_key_hash IS NULL OR :key_hash IS NULL OR api_key_hash = :key_hash) LIMIT 1"
)
_CREATE_OR_REFRESH = _upsert(_CREATE_REFRESHED, only_on_change=False)


def _plain_id(value: Any) -> str:
    # Ids name directories and files (profiles, locks, legacy records): one plain name only.
    return plain_name(value)


def _browser_type(value: Any) -> str:
    try:
        return BrowserType(value).value
    except ValueError:
        raise RegistryInvalidParamError(f"Unknown browser type {value!r}.") from None


def _text(value: Any) -> str | None:
    return None if value is None else str(value)


def _text_or(default: str) -> Callable[[Any], str]:
    return lambda value: default if value is None else str(value)


def _integer(column: str) -> Callable[[Any], int | None]:
    def convert(value: Any) -> int | None:
        if value is None:
            return None
        try:
            number = int(value)
        except (TypeError, ValueError):
            raise RegistryInvalidParamError(f"{column} must be a whole number.") from None
        if not -_LARGEST_INTEGER - 1 <= number <= _LARGEST_INTEGER:
            raise RegistryInvalidParamError(f"{column} {number} does not fit in 64 bits.")
        return number

    return convert


# How each column stores a value; one it cannot hold is the caller's error.
_STORED_AS: dict[str, Callable[[Any], Any]] = {
    "id": _plain_id,
    "type": _browser_type,
    "source": lambda value: BrowserSource(value).value,
    "confirm_before_use": lambda value: int(bool(value)),
    "name": _text_or(""),
    "desc": _text_or(""),
    "mode": _text_or("normal"),
    **{column: _integer(column) for column in _INTEGER_FIELDS},
}
_COLUMN_STORAGE = tuple((c, _STORED_AS.get(c, _text)) for c in BROWSER_COLUMNS)


def _column_value(column: str, value: Any) -> Any:
    """``value`` as the column stores it; a value the column cannot hold is the caller's error."""
    return _STORED_AS.get(column, _text)(value)


def _browser_values(fields: Mapping[str, Any]) -> tuple[Any, ...]:
    now = _now_ms()
    merged = {"created_at_ms": now, "updated_at_ms": now, **fields}
    return tuple(stored_as(merged.get(c)) for c, stored_as in _COLUMN_STORAGE)


def _known_ids(stored: str | None) -> list[str] | None:
    """The ids a create stored as there before it asked; none where it could not tell (or the
    text is unreadable: then nothing can be ruled out)."""
    if stored is None:
        return None
    try:
        ids = json.loads(stored)
    except ValueError:
        return None
    return [str(i) for i in ids] if isinstance(ids, list) else None


def _window_of(row: Sequence[Any]) -> CreateWindow:
    """The window of a create stored as ``_WINDOW_COLUMNS``."""
    boot_id, started_boot_ms, started_at_ms, settles_in_ms = row
    return CreateWindow(Moment(boot_id, started_boot_ms, started_at_ms), settles_in_ms)


def _until_the_claim_ends(claim: Sequence[Any]) -> str:
    """When the create ``claim`` (``found_server_id``, then ``_WINDOW_COLUMNS``) lets go of its
    name: once the server can no longer act on it, or, for a browser found and not yet
    deleted, once an undo has deleted it."""
    state = _window_of(claim[1:]).state()
    if claim[0] is None and state.open:
        return (
            f"run the command again after {state.ends_at_text()}, when the server can no "
            "longer act on that create"
        )
    return "run the command again: each browser list or create retries the undo"


def _refuse_duplicate_name(
    conn: sqlite3.Connection, row: Mapping[str, Any], *, intent: str | None = None
) -> None:
    """Refuse ``row`` (its id, name and key hash) when another browser listed beside it holds
    that name, or a create waiting for the server (other than ``intent``) claims it; run inside
    the write, so two writers cannot both pass."""
    names = {"name": row["name"], "id": row["id"], "key_hash": row["api_key_hash"]}
    clash = conn.execute(_SAME_NAME, names).fetchone()
    if clash is not None:
        raise RegistryDuplicateBrowserNameError(
            f'A browser named "{row["name"]}" already exists (id={clash[0]}). '
            "Choose a different name."
        )
    claim = conn.execute(_SAME_NAME_CREATING, {**names, "intent": intent}).fetchone()
    if claim is not None:
        raise RegistryDuplicateBrowserNameError(
            f'A browser named "{row["name"]}" is claimed by a create that has not finished: '
            "another tide-loom command is creating it, or an interrupted create of it is still "
            f"to be undone. Choose a different name, or {_until_the_claim_ends(claim)}."
        )


@functools.cache
def _records_of_rows() -> SchemaValidator:
    """Validation of a whole listing's rows, built on the first listing from the record's own."""
    RegistryBrowser.model_rebuild()  # its validation waits for first use
    return SchemaValidator(core_schema.list_schema(RegistryBrowser.__pydantic_core_schema__))


class Registry:
    """Browser records and local profiles; safe to use from several threads and processes.

    Every call opens its own connection and every write is one transaction, so concurrent
    writers never lose each other's changes.
    """

    def __init__(self, registry_path: Path | str) -> None:
        self.registry_path = Path(registry_path)
        # SQLite is loaded by the commands that open the registry, not by every start.
        from tide_loom_cli.registry.database import RegistryDatabase

        self._db = RegistryDatabase(self.registry_path)
        # What the registry knows of browsers' folders beyond its records (see ``folder_records``).
        self.folders = FolderRecords(self._db)
        # Creates waiting for their profile import hold these (see ``owners``).
        self._owners = OwnerLocks(self.registry_path.with_name(f"{self.registry_path.name}-owners"))

    def __repr__(self) -> str:
        return f"Registry({str(self.registry_path)!r})"

    def batch(self) -> AbstractContextManager[None]:
        """A block whose calls on this thread share one connection and one transaction,
        committed when it ends; a call that fails still changes nothing. For many calls in a
        row (a page of synced browsers): the file is opened and synced to disk once."""
        return self._db.batch()

    # -- reading browsers ---------------------------------------------------------------------

    def _select_records(
        self, conn: sqlite3.Connection, condition: str, parameters: tuple[Any, ...] = ()
    ) -> list[RegistryBrowser]:
        """The browsers of ``SELECT ... FROM browsers <condition>``, each checked as read."""
        import sqlite3  # loaded with the registry's connection already

        cursor = conn.cursor()
        cursor.row_factory = None
        try:
            documents = cursor.execute(f"{_SELECT_DOCUMENTS} {condition}", parameters).fetchall()
        except sqlite3.OperationalError:
            documents = None  # a value JSON cannot hold (a BLOB): the rows tell which record
        if documents == []:
            return []  # an empty registry needs no record validation built
        if documents is not None:
            try:
                # One text per record and one validation call for all of them: a long listing
                # would spend more on sixteen values and a dict per row than on its records.
                return _records_of_rows().validate_json(f"[{','.join(d for (d,) in documents)}]")
            except ValidationError:
                pass
        # Name the first unreadable record, as a read of that record alone would.
        rows = cursor.execute(f"{_SELECT_BROWSERS} {condition}", parameters)
        return [self._record(dict(zip(BROWSER_COLUMNS, row, strict=True))) for row in rows]

    def _record(self, row: dict[str, Any]) -> RegistryBrowser:
        try:
            return RegistryBrowser.model_validate(row)
        except ValidationError as exc:
            raise RegistryCorruptError(
                f"The browser registry {self.registry_path} holds an unreadable record for "
                f"browser {row['id']!r} ({exc.error_count()} invalid fields). Delete that browser "
                "and create it again."
            ) from exc

    def _select_one(self, conn: sqlite3.Connection, browser_id: str) -> RegistryBrowser | None:
        records = self._select_records(conn, "WHERE id = ?", (str(browser_id),))
        return records[0] if records else None

    def get_browser(self, browser_id: str) -> RegistryBrowser | None:
        with self._db.reading() as conn:
            return self._select_one(conn, browser_id)

    def names_browser(self, browser_id: str) -> bool:
        """Whether a record, or the import mark of a create under way, names ``browser_id``,
        whatever API key it belongs to."""
        with self._db.reading() as conn:
            found = conn.execute(
                "SELECT 1 FROM browsers WHERE id = ? UNION ALL "
                "SELECT 1 FROM pending_imports WHERE browser_id = ?",
                (str(browser_id), str(browser_id)),
            ).fetchone()
        return found is not None

    def named_browser_ids(self) -> set[str]:
        """The id of every browser a record, or the import mark of a create under way, names."""
        with self._db.reading() as conn:
            rows = conn.execute(
                "SELECT id FROM browsers UNION SELECT browser_id FROM pending_imports"
            )
            return {row[0] for row in rows}

    def list_browsers(self, *, api_key_hash: str | None = None) -> list[RegistryBrowser]:
        """Browsers of the API key with hash ``api_key_hash`` plus those tied to no key.

        Without a hash only the browsers tied to no key are listed: another account's
        browsers stay hidden.
        """
        with self._db.reading() as conn:
            if api_key_hash is None:
                return self._select_records(conn, f"WHERE api_key_hash IS NULL{_ORDER}")
            return self._select_records(
                conn, f"WHERE api_key_hash IS NULL OR api_key_hash = ?{_ORDER}", (api_key_hash,)
            )

    def list_browsers_by_type(self, browser_type: BrowserType | str) -> list[RegistryBrowser]:
        """Every browser of one type, whatever API key it belongs to."""
        with self._db.reading() as conn:
            return self._select_records(
                conn, f"WHERE type = ?{_ORDER}", (_column_value("type", browser_type),)
            )

    # -- writing browsers ---------------------------------------------------------------------

    def create_browser(
        self,
        *,
        type: BrowserType | str,
        name: str,
        desc: str = "",
        mode: str = "normal",
        proxy_type: int | None = None,
        dynamic_proxy: str | None = None,
        custom_proxy: str | None = None,
        static_proxy_id: int | None = None,
        confirm_before_use: bool = False,
        source_profile: str | None = None,
        remote_browser_id: str | None = None,
        api_key_hash: str | None = None,
        import_pending: bool = False,
        create_intent: str | None = None,
    ) -> RegistryBrowser:
        """Record a new browser.

        A browser created on the server keeps the server's id as its own, so later syncs
        match it; if a sync recorded it first, that record takes the new values. A name that
        another browser of the same listing carries is refused.

        With ``import_pending`` the record waits for its profile import, and this process
        holds the browser's owner lock until ``finish_import`` confirms it (or
        ``delete_browser`` removes it). Should this process die first, the lock goes with it
        and ``claim_interrupted_imports`` hands the record to the next caller to undo.

        ``create_intent`` names the create's ``begin_create``: the record replaces it in the
        same transaction.
        """
        browser_id = str(remote_browser_id) if remote_browser_id else _new_id()
        values = _browser_values(
            {
                "id": browser_id,
                "name": name,
                "type": type,
                "source": BrowserSource.LOCAL,
                "desc": desc,
                "mode": mode,
                "proxy_type": proxy_type,
                "dynamic_proxy": dynamic_proxy,
                "custom_proxy": custom_proxy,
                "static_proxy_id": static_proxy_id,
                "confirm_before_use": confirm_before_use,
                "source_profile": source_profile,
                "api_key_hash": api_key_hash,
            }
        )
        if import_pending and not self._owners.take(browser_id):
            raise self._busy(browser_id)
        try:
            with self._db.writing() as conn:
                row = dict(zip(BROWSER_COLUMNS, values, strict=True))
                _refuse_duplicate_name(conn, row, intent=create_intent)
                conn.execute(_CREATE_OR_REFRESH if remote_browser_id else _INSERT_BROWSER, values)
                if import_pending:
                    conn.execute(_MARK_PENDING, (browser_id, owner_label(), _now_ms()))
                if create_intent is not None:
                    conn.execute(_FORGET_CREATE, (create_intent,))
                record = self._select_one(conn, browser_id)
        except BaseException:
            if import_pending:
                self._owners.release(browser_id)
            raise
        if create_intent is not None:
            self._owners.release(create_intent)
        assert record is not None  # written in the same transaction
        return record

    def sync_browser_from_server(
        self,
        *,
        browser_id: str,
        name: str | None,
        desc: str | None,
        mode: str | None,
        proxy_type: int | None,
        dynamic_proxy: str | None,
        custom_proxy: str | None,
        static_proxy_id: int | None,
        api_key_hash: str | None,
    ) -> None:
        """Insert a stealth browser the server lists, or refresh the fields the server owns.

        A record whose fields already match is left alone, ``updated_at_ms`` included.
        """
        values = _browser_values(
            {
                "id": browser_id,
                "name": name,
                "type": BrowserType.STEALTH,
                "source": BrowserSource.SERVER,
                "desc": desc,
                "mode": mode,
                "proxy_type": proxy_type,
                "dynamic_proxy": dynamic_proxy,
                "custom_proxy": custom_proxy,
                "static_proxy_id": static_proxy_id,
                "api_key_hash": api_key_hash,
            }
        )
        self._db.write_one(
            _SYNC_UNLESS_CREATING, (*values, values[0], values[1], api_key_hash, api_key_hash)
        )

    def refuse_taken_name(
        self, name: str, *, browser_id: str | None = None, api_key_hash: str | None = None
    ) -> None:
        """Refuse ``name`` for browser ``browser_id`` (none: a new one) of key ``api_key_hash``
        as writing it would, a create waiting for the server that claims it included: for a
        command to check before it asks the server."""
        row = {
            "name": _text_or("")(name),
            "id": str(browser_id or ""),
            "api_key_hash": api_key_hash,
        }
        with self._db.reading() as conn:
            _refuse_duplicate_name(conn, row)

    def update_browser(self, browser_id: str, **changes: Any) -> RegistryBrowser:
        """Apply ``changes`` (field name to new value) and return the updated record."""
        unknown = set(changes) - UPDATABLE_FIELDS
        if unknown:
            raise TypeError(f"update_browser() got unknown fields: {', '.join(sorted(unknown))}")
        values = {column: _column_value(column, value) for column, value in changes.items()}
        with self._db.writing() as conn:
            current = self._select_one(conn, browser_id) if "name" in values else None
            if current is not None:
                _refuse_duplicate_name(conn, {**current.model_dump(), **values})
            if values:
                # A record that holds these values already is left alone, its time included.
                assignments = ", ".join(f'"{c}" = ?' for c in values)
                changed = " OR ".join(f'"{c}" IS NOT ?' for c in values)
                conn.execute(
                    f'UPDATE browsers SET {assignments}, "updated_at_ms" = ? '
                    f"WHERE id = ? AND ({changed})",
                    (*values.values(), _now_ms(), str(browser_id), *values.values()),
                )
            record = self._select_one(conn, browser_id)
            if record is None:
                raise RegistryBrowserNotFoundError(f'Browser "{browser_id}" not found.')
        return record

    def delete_browser(self, browser_id: str) -> RegistryBrowser:
        """Remove a browser and return its last record; its folder is recorded as let go."""
        with self._db.writing() as conn:
            record = self._select_one(conn, browser_id)
            if record is None:
                raise RegistryBrowserNotFoundError(f'Browser "{browser_id}" not found.')
            conn.execute("DELETE FROM browsers WHERE id = ?", (str(browser_id),))
            conn.execute("DELETE FROM pending_imports WHERE browser_id = ?", (str(browser_id),))
            record_release(conn, record.id)
        self._owners.release(record.id)  # the work it owned is gone with the record
        return record

    # -- creates waiting for their profile import ---------------------------------------------

    def finish_import(self, browser_id: str) -> None:
        """The profile import of a browser created with ``import_pending`` is done: its mark
        goes and this process lets go of its owner lock."""
        try:
            with self._db.writing() as conn:
                conn.execute("DELETE FROM pending_imports WHERE browser_id = ?", (str(browser_id),))
        finally:
            self._owners.release(browser_id)

    def claim_interrupted_imports(self) -> list[RegistryBrowser]:
        """The browsers whose creating process died before their profile import finished.

        Each is claimed by taking its owner lock, so of several callers one undoes it; the
        lock is held until ``delete_browser`` removes the record, and should this process die
        first, the next caller gets it again. A create still at work holds its lock and is
        left alone, wherever its process runs.
        """
        with self._db.reading() as conn:
            marked = [row[0] for row in conn.execute("SELECT browser_id FROM pending_imports")]
        claimed = []
        for browser_id in marked:
            if self._owners.holds(browser_id):
                continue  # this process's own work, still going
            record = self._claim(browser_id)
            if record is not None:
                claimed.append(record)
        return claimed

    def claim_interrupted_import(self, browser_id: str) -> RegistryBrowser | None:
        """Browser ``browser_id`` claimed for undoing when its create was interrupted, as
        ``claim_interrupted_imports`` claims; none when no create of it waits (or this process
        runs it). ``RegistryBrowserRunningError`` while another process still creates it."""
        if not self._marked(browser_id) or self._owners.holds(browser_id):
            return None
        record = self._claim(browser_id)
        if record is None and self._marked(browser_id):
            raise self._busy(browser_id)
        return record

    def release_claim(self, browser_id: str) -> None:
        """Let go of the owner lock of ``browser_id``, keeping its record and its mark: an undo
        (or the creator's own rollback) that could not finish leaves the browser for the next
        command to claim and undo."""
        self._owners.release(browser_id)

    def create_unfinished(self, browser_id: str) -> bool:
        """Whether a create of browser ``browser_id`` has not finished: its profile import is
        under way, or was interrupted and is not undone yet. Only that create (or its undo)
        removes such a browser."""
        return self._marked(browser_id)

    def _marked(self, browser_id: str) -> bool:
        with self._db.reading() as conn:
            row = conn.execute(
                "SELECT 1 FROM pending_imports WHERE browser_id = ?", (str(browser_id),)
            ).fetchone()
        return row is not None

    def _claim(self, browser_id: str) -> RegistryBrowser | None:
        """The marked record of ``browser_id``, its owner lock now held by this process; none
        when another holds the lock or the mark went meanwhile."""
        if not self._owners.take(browser_id):
            return None
        try:
            with self._db.writing() as conn:
                still_marked = conn.execute(
                    "SELECT 1 FROM pending_imports WHERE browser_id = ?", (str(browser_id),)
                ).fetchone()
                record = self._select_one(conn, browser_id) if still_marked else None
                if still_marked and record is None:
                    conn.execute(
                        "DELETE FROM pending_imports WHERE browser_id = ?", (str(browser_id),)
                    )
                    record_release(conn, browser_id)  # a create recorded, never finished
        except BaseException:
            self._owners.release(browser_id)
            raise
        if record is None:
            self._owners.release(browser_id)  # finished meanwhile, or its record is gone
        return record

    @staticmethod
    def _busy(browser_id: str) -> RegistryBrowserRunningError:
        return RegistryBrowserRunningError(
            f'Browser "{browser_id}" is busy: another tide-loom command is creating it (importing '
            "its source profile), or undoing its interrupted creation. Run the command again when "
            "that one has finished."
        )

    def remove_orphan_owner_files(self) -> None:
        """Remove the owner lock files of work that is over: a process killed after recording
        its end (or an undo), before it removed its lock file, leaves one (see ``owners``)."""
        self._owners.remove_orphans(self._unfinished)

    def _unfinished(self, owner_id: str) -> bool:
        """Whether work that an owner lock guards is recorded for ``owner_id``: a create's
        import mark or its intent."""
        with self._db.reading() as conn:
            row = conn.execute(
                "SELECT 1 FROM pending_imports WHERE browser_id = ? UNION ALL "
                "SELECT 1 FROM pending_creates WHERE intent_id = ?",
                (str(owner_id), str(owner_id)),
            ).fetchone()
        return row is not None

    # -- stealth creates waiting for the server -----------------------------------------------

    def begin_create(
        self,
        *,
        name: str,
        api_key_hash: str | None = None,
        known_server_ids: Iterable[str] | None = None,
        settles_in_seconds: float | None = None,
    ) -> str:
        """Record a stealth create about to ask the server, before it asks: returns its intent
        id. This process holds the intent's owner lock until ``create_browser`` (given the id)
        records the browser or ``abandon_create`` drops it; should it die first,
        ``claim_interrupted_creates`` hands the intent to the next caller, who finds the
        server's browser by ``name``. The name is refused as ``create_browser`` refuses it.

        ``known_server_ids`` are the server browsers of that name there before the create
        asked (none: it could not tell): none of them is the create's. ``settles_in_seconds``:
        how long from now the server may still act on the create, answered or not (default
        ``SETTLE_SECONDS``); ``create_window`` tells where that time stands."""
        intent_id = f"create-{_new_id()}"
        window = CreateWindow.from_now(
            SETTLE_SECONDS if settles_in_seconds is None else float(settles_in_seconds)
        )
        known = None if known_server_ids is None else json.dumps([str(i) for i in known_server_ids])
        if not self._owners.take(intent_id):
            raise self._busy(intent_id)
        try:
            with self._db.writing() as conn:
                row = {"name": _text_or("")(name), "id": intent_id, "api_key_hash": api_key_hash}
                _refuse_duplicate_name(conn, row)
                conn.execute(
                    "INSERT INTO pending_creates (intent_id, name, api_key_hash, owner, "
                    f"known_server_ids, {_WINDOW_COLUMNS}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    (
                        intent_id,
                        row["name"],
                        api_key_hash,
                        owner_label(),
                        known,
                        window.started.boot_id,
                        window.started.boot_ms,
                        window.started.wall_ms,
                        window.length_ms,
                    ),
                )
        except BaseException:
            self._owners.release(intent_id)
            raise
        return intent_id

    def create_window(self, intent_id: str) -> CreateWindow | None:
        """When the server may still act on the create of ``intent_id``; none once the intent
        is gone."""
        with self._db.reading() as conn:
            row = conn.execute(
                f"SELECT {_WINDOW_COLUMNS} FROM pending_creates WHERE intent_id = ?",
                (str(intent_id),),
            ).fetchone()
        return None if row is None else _window_of(row)

    def abandon_create(self, intent_id: str) -> None:
        """The create of ``intent_id`` left nothing on the server (refused, or undone): its
        intent goes, and so does the owner lock."""
        try:
            self._db.write_one(_FORGET_CREATE, (str(intent_id),))
        finally:
            self._owners.release(intent_id)

    def note_create_found(self, intent_id: str, server_id: str) -> None:
        """The undo of ``intent_id`` found its server browser ``server_id`` while the server could
        still act on the create, and could not delete it: a retry deletes that one, however late."""
        self._db.write_one(
            "UPDATE pending_creates SET found_server_id = ? WHERE intent_id = ?",
            (str(server_id), str(intent_id)),
        )

    def claim_interrupted_creates(self) -> list[dict[str, Any]]:
        """The creates whose process died while it waited for the server (or gave up
        waiting), each claimed as ``claim_interrupted_imports`` claims a record: its intent id,
        name, key hash, the server browsers of that name known before it asked (none where it
        could not tell), and ``found_server_id``: the server browser an earlier undo took for
        the create's but could not delete, or none. ``create_window`` tells whether the server
        may still act on it."""
        with self._db.reading() as conn:
            marked = [row[0] for row in conn.execute("SELECT intent_id FROM pending_creates")]
        claimed = []
        for intent_id in marked:
            if self._owners.holds(intent_id) or not self._owners.take(intent_id):
                continue  # a create still at work, here or elsewhere
            with self._db.reading() as conn:
                row = conn.execute(
                    "SELECT intent_id, name, api_key_hash, known_server_ids, found_server_id "
                    "FROM pending_creates WHERE intent_id = ?",
                    (intent_id,),
                ).fetchone()
            if row is None:
                self._owners.release(intent_id)  # finished meanwhile
            else:
                claimed.append(
                    {
                        "intent_id": row[0],
                        "name": row[1],
                        "api_key_hash": row[2],
                        "known_server_ids": _known_ids(row[3]),
                        "found_server_id": row[4],
                    }
                )
        return claimed

    # -- local Chrome profiles ----------------------------------------------------------------

    def get_profile(self, profile_id: str) -> dict[str, Any] | None:
        """The stored local profile with id ``profile_id``, or none."""
        with self._db.reading() as conn:
            row = conn.execute("SELECT * FROM profiles WHERE id = ?", (str(profile_id),)).fetchone()
        return None if row is None else dict(row)

    def upsert_profile(
        self, *, path: str | Path, browser_name: str | None = None
    ) -> dict[str, Any]:
        """Store or refresh one local profile; its id stays the same for the same path."""
        now = _now_ms()
        with self._db.writing() as conn:
            conn.execute(
                "INSERT INTO profiles (id, path, browser_name, created_at_ms, updated_at_ms) "
                "VALUES (?, ?, ?, ?, ?) ON CONFLICT(path) DO UPDATE SET "
                "browser_name = excluded.browser_name, updated_at_ms = excluded.updated_at_ms",
                (f"local_{_new_id()}", str(path), browser_name, now, now),
            )
            row = conn.execute("SELECT * FROM profiles WHERE path = ?", (str(path),)).fetchone()
        return dict(row)

    def delete_stale_profiles(self, paths: Iterable[str | Path]) -> int:
        """Drop the stored profiles whose path is not in ``paths``; returns how many went."""
        keep = {str(p) for p in paths}
        with self._db.writing() as conn:
            stale = [
                (row["id"],)
                for row in conn.execute("SELECT id, path FROM profiles")
                if row["path"] not in keep
            ]
            conn.executemany("DELETE FROM profiles WHERE id = ?", stale)
        return len(stale)

    # -- one-time imports ---------------------------------------------------------------------

    def has_import(self, name: str) -> bool:
        with self._db.reading() as conn:
            return (
                conn.execute("SELECT 1 FROM imports WHERE name = ?", (name,)).fetchone() is not None
            )

    def import_browsers(self, name: str, rows: Iterable[Mapping[str, Any]]) -> int | None:
        """Add ``rows`` once under the import name ``name``; none when that import was done.

        The check and the import are one transaction, so of several processes that import at
        once exactly one does the work. Ids already present are kept as they are.
        """
        with self._db.writing() as conn:
            if conn.execute("SELECT 1 FROM imports WHERE name = ?", (name,)).fetchone():
                return None
            added = self._insert_missing(conn, rows)
            conn.execute("INSERT INTO imports (name, done_at_ms) VALUES (?, ?)", (name, _now_ms()))
        return added

    def add_missing_browsers(self, rows: Iterable[Mapping[str, Any]]) -> int:
        """Add the rows whose id the registry does not hold yet; returns how many were added."""
        with self._db.writing() as conn:
            return self._insert_missing(conn, rows)

    @staticmethod
    def _insert_missing(conn: sqlite3.Connection, rows: Iterable[Mapping[str, Any]]) -> int:
        """Adds ``rows``; a row with a value the registry cannot hold (text that is not UTF-8,
        a number beyond 64 bits, an id that is no plain name) is left out, not the others."""
        added = 0
        for row in rows:
            try:
                added += conn.execute(_INSERT_MISSING, _browser_values(row)).rowcount
            except (RegistryInvalidParamError, UnicodeEncodeError) as exc:
                logger.debug("Browser %r left out of the registry: %s", row.get("id"), exc)
        return added
