"""What the registry knows of browsers' folders under ``profiles/`` beyond its records.

A delete (or the undo of an interrupted create) records that it let the browser's folder go,
in the same write that drops the record: that record is the sweep's proof that the folder may
go. A marked folder that no record names and none let go is kept, and said once.
"""

from __future__ import annotations

import time
from collections.abc import Iterable
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    import sqlite3

    from tide_loom_cli.registry.database import RegistryDatabase

_TABLES = ("released_folders", "kept_folders")


def record_release(conn: sqlite3.Connection, browser_id: str) -> None:
    """Inside the write that drops browser ``browser_id``'s record: its folder is let go."""
    conn.execute(
        "INSERT OR REPLACE INTO released_folders (browser_id, released_at_ms) VALUES (?, ?)",
        (str(browser_id), int(time.time() * 1000)),
    )


class FolderRecords:
    """The folders the registry let go, and those kept that it has said so of."""

    def __init__(self, db: RegistryDatabase) -> None:
        self._db = db

    def known(self) -> set[str]:
        """The ids of every folder let go or kept and said."""
        with self._db.reading() as conn:
            return {
                row[0]
                for table in _TABLES
                for row in conn.execute(f"SELECT browser_id FROM {table}")
            }

    def released(self, browser_id: str) -> bool:
        """Whether a delete or an undo recorded that it let the folder of ``browser_id`` go."""
        with self._db.reading() as conn:
            row = conn.execute(
                "SELECT 1 FROM released_folders WHERE browser_id = ?", (str(browser_id),)
            ).fetchone()
        return row is not None

    def note_kept(self, browser_id: str) -> bool:
        """Record that the kept folder of ``browser_id`` has been said: whether it was not
        before."""
        with self._db.writing() as conn:
            cursor = conn.execute(
                "INSERT OR IGNORE INTO kept_folders (browser_id, said_at_ms) VALUES (?, ?)",
                (str(browser_id), int(time.time() * 1000)),
            )
        return cursor.rowcount > 0

    def forget(self, browser_id: str) -> None:
        """Browser ``browser_id``'s folder is gone, or a record names it again."""
        with self._db.writing() as conn:
            for table in _TABLES:
                conn.execute(f"DELETE FROM {table} WHERE browser_id = ?", (str(browser_id),))

    def forget_all_but(self, present: Iterable[str], known: set[str]) -> None:
        """Forget the folders of ``known`` (as ``known()`` read it) that are not among
        ``present``, the names of those there now."""
        gone = sorted(known - set(present))
        if not gone:
            return  # most sweeps: no write at all
        with self._db.writing() as conn:
            for table in _TABLES:
                conn.executemany(f"DELETE FROM {table} WHERE browser_id = ?", [(i,) for i in gone])
