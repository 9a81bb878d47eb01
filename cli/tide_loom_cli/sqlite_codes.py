"""What an SQLite error says of the file behind it."""

from __future__ import annotations

import sqlite3

_DAMAGED = frozenset({sqlite3.SQLITE_CORRUPT, sqlite3.SQLITE_NOTADB})


def primary_code(exc: sqlite3.Error) -> int:
    """The error's primary result code (its extended code without the detail)."""
    return (getattr(exc, "sqlite_errorcode", None) or 0) & 0xFF


def says_damaged(exc: BaseException) -> bool:
    """Whether ``exc`` says the file is damaged or is no SQLite database at all."""
    return isinstance(exc, sqlite3.Error) and primary_code(exc) in _DAMAGED
