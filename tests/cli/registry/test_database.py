"""The registry file: owner-only, WAL, versioned, and clear errors when it cannot be used."""

from __future__ import annotations

import os
import sqlite3
import stat
import threading
import time

import pytest
from support.command_line import refused
from support.console_script import run_console_script
from tide_loom_cli.conf.paths import profiles_dir, registry_path
from tide_loom_cli.registry import Registry, RegistryCorruptError, RegistryStorageError, database


def _mode(path) -> int:
    return stat.S_IMODE(os.stat(path).st_mode)


@pytest.fixture
def path(tmp_path):
    return tmp_path / "data" / "registry.db"


def test_new_file_is_owner_only_and_in_wal_mode(path):
    Registry(registry_path=path).create_browser(type="chrome", name="n")
    assert _mode(path) == 0o600
    assert _mode(path.parent) == 0o700
    with sqlite3.connect(path) as conn:
        assert conn.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
        conn.execute("UPDATE browsers SET name = 'm'")  # leaves the WAL file while open
        assert _mode(f"{path}-wal") == 0o600
        assert _mode(f"{path}-shm") == 0o600
    conn.close()


def test_looser_mode_on_an_existing_registry_is_tightened(path):
    registry = Registry(registry_path=path)
    registry.list_browsers()
    os.chmod(path, 0o644)
    registry.list_browsers()
    assert _mode(path) == 0o600


def test_umask_does_not_weaken_the_new_file(path):
    previous = os.umask(0o277)
    try:
        Registry(registry_path=path).list_browsers()
    finally:
        os.umask(previous)
    assert _mode(path) == 0o600


def _another_programs_database(path):
    with sqlite3.connect(path) as conn:
        conn.execute("CREATE TABLE notes (text TEXT)")
    conn.close()


def _registry_of_version(version):
    def spoil(path):
        Registry(registry_path=path).list_browsers()
        with sqlite3.connect(path) as conn:
            conn.execute(f"PRAGMA user_version = {version}")
        conn.close()

    return spoil


# Numbers up to this one were written by earlier development builds, in other layouts.
_newer_registry = _registry_of_version(database.EARLIER_BUILDS_VERSIONS.stop)


def _without_the_folder_records(path):
    """As the build before the folder records wrote it, under the same number."""
    Registry(registry_path=path).list_browsers()
    with sqlite3.connect(path) as conn:
        conn.execute("DROP TABLE released_folders")
        conn.execute("DROP TABLE kept_folders")
    conn.close()


def _lacking_a_table(path):
    """A file of this version's number whose layout an earlier development build wrote."""
    Registry(registry_path=path).list_browsers()
    with sqlite3.connect(path) as conn:
        conn.execute("ALTER TABLE browsers RENAME TO machines")
    conn.close()


@pytest.mark.parametrize(
    "spoil, error, says",
    [
        (lambda p: p.write_bytes(b"this is no database\n" * 400), RegistryCorruptError, "damaged"),
        (_another_programs_database, RegistryCorruptError, "another program"),
        (_newer_registry, RegistryStorageError, "newer tide-loom"),
        *[
            (_registry_of_version(v), RegistryStorageError, "earlier development build")
            for v in database.EARLIER_BUILDS_VERSIONS
        ],
        (_lacking_a_table, RegistryStorageError, "earlier development build"),
        (_without_the_folder_records, RegistryStorageError, "earlier development build"),
    ],
)
def test_unusable_file_gives_an_error_naming_it(path, spoil, error, says):
    path.parent.mkdir(parents=True)
    spoil(path)
    with pytest.raises(error) as raised:
        Registry(registry_path=path).list_browsers()
    assert str(path) in raised.value.message and says in raised.value.message


def test_truncated_registry_is_reported_as_damaged(path):
    registry = Registry(registry_path=path)
    with registry.batch():  # one commit: the file only needs to span many pages
        for index in range(200):
            registry.create_browser(type="chrome", name=f"browser {index}", desc="x" * 200)
    data = path.read_bytes()
    path.write_bytes(data[:100] + b"\xff" * (len(data) - 100))
    with pytest.raises(RegistryCorruptError, match="damaged"):
        registry.list_browsers()


def test_a_short_hold_of_the_write_lock_is_waited_for(path):
    registry = Registry(registry_path=path)
    registry.list_browsers()
    holder = sqlite3.connect(path, isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    outcome = []
    writer = threading.Thread(
        target=lambda: outcome.append(registry.create_browser(type="chrome", name="late"))
    )
    writer.start()
    time.sleep(0.2)
    holder.execute("COMMIT")
    holder.close()
    writer.join()
    assert [b.name for b in registry.list_browsers()] == ["late"]


def test_a_lock_held_too_long_gives_a_clear_error(path, monkeypatch):
    monkeypatch.setattr(database, "BUSY_TIMEOUT_SECONDS", 0.05)
    registry = Registry(registry_path=path)
    registry.list_browsers()
    holder = sqlite3.connect(path, isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    try:
        with pytest.raises(RegistryStorageError) as raised:
            registry.create_browser(type="chrome", name="n")
        assert registry.list_browsers() == []  # readers are not held up by the writer
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    message = raised.value.message
    assert str(path) in message and "another tide-loom process" in message
    assert "database is locked" not in message


@pytest.mark.parametrize("still_recorded", [0, 40], ids=["alone", "among-others"])
def test_a_deleted_records_password_is_overwritten_whatever_sqlites_default(
    path, monkeypatch, still_recorded
):
    # A SQLite built without secure_delete on by default (the usual build) keeps a deleted
    # row's bytes in the file's free space.
    connect = sqlite3.connect

    def connect_without_secure_delete(*args, **kwargs):
        conn = connect(*args, **kwargs)
        conn.execute("PRAGMA secure_delete = OFF")
        return conn

    monkeypatch.setattr(database.sqlite3, "connect", connect_without_secure_delete)
    registry = Registry(registry_path=path)
    for number in range(still_recorded):
        registry.create_browser(type="chrome", name=f"kept-{number}")
    secret = "pw-5e3f1c9a77"
    record = registry.create_browser(
        type="stealth", name="gone", custom_proxy=f"http://user:{secret}@proxy.example:8080",
        remote_browser_id="server-1",
    )  # fmt: skip
    registry.delete_browser(record.id)
    files = [p for p in (path, path.with_name(f"{path.name}-wal")) if p.exists()]
    assert all(secret.encode() not in p.read_bytes() for p in files)


def test_a_registry_of_an_earlier_development_build_is_named_so_by_the_command(tide_loom_home):
    # As the build before this one left it: schema 6, its creates timed by `settles_at_ms`.
    path = registry_path()
    Registry(registry_path=path).list_browsers()
    with sqlite3.connect(path) as conn:
        conn.execute("ALTER TABLE pending_creates ADD COLUMN settles_at_ms INTEGER")
        conn.execute("PRAGMA user_version = 6")
    conn.close()

    listed = run_console_script("browser", "list")
    error = refused(listed, "REGISTRY_STORAGE_FAILED")

    assert "earlier development build" in error and "Move the file aside" in error
    assert "Upgrade" not in error
    assert "no browser uses" not in listed.stderr  # the sweep leaves the saying to the command
    # What moving it aside keeps: the sync brings back the server's browsers, not local ones.
    assert (
        f"Local Chrome browsers are not brought back; their folders stay in {profiles_dir()}"
        in error
    )
    path.rename(path.with_name("registry.db.earlier"))
    assert run_console_script("browser", "list").exit_code == 0


def test_a_registry_that_is_a_folder_is_named_so_by_the_command(tide_loom_home):
    path = registry_path()
    path.mkdir(parents=True)

    error = refused(run_console_script("browser", "list"), "REGISTRY_STORAGE_FAILED")

    assert f"The browser registry {path} is a folder, not a regular file" in error
    assert "Move it aside and run the command again" in error and "belongs to you" not in error
    path.rename(path.with_name("registry.db.aside"))
    assert run_console_script("browser", "list").exit_code == 0
