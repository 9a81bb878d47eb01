"""Where the command daemon keeps its state: under ``daemon/`` of the client's root."""

from __future__ import annotations

from pathlib import Path

from tide_loom_cli.conf.paths import root_dir


def daemon_dir() -> Path:
    return root_dir() / "daemon"


def runtime_records_dir() -> Path:
    """Runtime records of the sessions' browsers (owner-only: they hold proxy credentials)."""
    return daemon_dir() / "runtimes"


def session_registry_path() -> Path:
    """The session registry (an SQLite database, owner-only)."""
    return daemon_dir() / "sessions.db"


def unhandled_requests_dir() -> Path:
    """Requests that this build could not carry out, kept for the user to see."""
    return daemon_dir() / "requests"
