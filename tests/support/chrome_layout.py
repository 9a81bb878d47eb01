"""A Chrome installation laid out under a test's home directory: user-data directories with
``Local State``, profiles holding a real cookie database (SQLite) and local storage (LevelDB-style
files with one "META:<origin>" key per origin), and the lock a running Chrome leaves.

No Chrome runs: discovery and the lock checks read only these files. ``chrome_home`` (a fixture
in ``support.fixtures``) points HOME at a fresh directory and returns a ``ChromeHome`` there::

    def test_x(chrome_home, live_pid):
        chrome_home.add_profile("Profile 1", name="Work", email="me@example.com",
                                cookies=[("example.com", "sid")], origins=["https://a.example"])
        chrome_home.mark_running(live_pid, active=["Profile 1"])
"""

from __future__ import annotations

import json
import os
import socket
import sqlite3
from collections.abc import Iterable
from pathlib import Path

CHROME_STABLE = ".config/google-chrome"
CHROMIUM = ".config/chromium"
# A browser's folder is the user-data directory it starts with; its profile, "Default", holds
# what an import copies in, where Chromium reads it.
BROWSER_PROFILE = Path("Default")
BROWSER_COOKIES = BROWSER_PROFILE / "Cookies"
BROWSER_LOCAL_STORAGE = BROWSER_PROFILE / "Local Storage"

_COOKIES_TABLE = (
    "CREATE TABLE cookies (creation_utc INTEGER NOT NULL, host_key TEXT NOT NULL, "
    "name TEXT NOT NULL, value TEXT NOT NULL, path TEXT NOT NULL, expires_utc INTEGER NOT NULL)"
)


def _varint(number: int) -> bytes:
    out = bytearray()
    while True:
        byte, number = number & 0x7F, number >> 7
        out.append(byte | (0x80 if number else 0))
        if not number:
            return bytes(out)


def _put(key: bytes, value: bytes) -> bytes:
    return b"\x01" + _varint(len(key)) + key + _varint(len(value)) + value


def leveldb_log(origins: Iterable[str]) -> bytes:
    """A write batch putting one local-storage item, and its META key, per origin."""
    body = b"".join(
        _put(f"META:{origin}".encode(), b"\x08\x80\x01\x10\x05")
        + _put(b"_" + origin.encode() + b"\x00\x01token", b"\x01secret-value")
        for origin in origins
    )
    return bytes(12) + body  # sequence number and count, left zero


def cookie_database(path: Path, cookies: Iterable[tuple[str, str]]) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    connection = sqlite3.connect(path)
    try:
        connection.execute(_COOKIES_TABLE)
        connection.executemany(
            "INSERT INTO cookies VALUES (1, ?, ?, 'value', '/', 0)", list(cookies)
        )
        connection.commit()
    finally:
        connection.close()
    return path


class ChromeHome:
    def __init__(self, home: Path) -> None:
        self.home = home

    def user_data_dir(self, relative: str = CHROME_STABLE) -> Path:
        return self.home / relative

    def local_state(self, relative: str = CHROME_STABLE) -> dict:
        path = self.user_data_dir(relative) / "Local State"
        return json.loads(path.read_text()) if path.exists() else {}

    def write_local_state(self, state: object, relative: str = CHROME_STABLE) -> Path:
        path = self.user_data_dir(relative) / "Local State"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps(state))
        return path

    def add_profile(
        self,
        directory: str = "Default",
        *,
        name: str | None = None,
        email: str | None = None,
        cookies: Iterable[tuple[str, str]] = (),
        origins: Iterable[str] = (),
        user_data: str = CHROME_STABLE,
        listed: bool = True,
    ) -> Path:
        """A profile directory; ``listed`` names it in ``Local State`` (else only its
        ``Preferences`` file shows it); ``cookies`` are (host, name) pairs."""
        profile = self.user_data_dir(user_data) / directory
        profile.mkdir(parents=True, exist_ok=True)
        (profile / "Preferences").write_text("{}")
        cookies = list(cookies)
        if cookies:
            cookie_database(profile / "Network" / "Cookies", cookies)
        origins = list(origins)
        if origins:
            leveldb = profile / "Local Storage" / "leveldb"
            leveldb.mkdir(parents=True, exist_ok=True)
            (leveldb / "000003.log").write_bytes(leveldb_log(origins))
            (leveldb / "CURRENT").write_text("MANIFEST-000001\n")
        state = self.local_state(user_data)
        if listed:
            info = {"name": name or directory}
            if email:
                info["user_name"] = email
            state.setdefault("profile", {}).setdefault("info_cache", {})[directory] = info
        self.write_local_state(state, user_data)
        return profile

    def mark_running(
        self,
        pid: int,
        *,
        active: Iterable[str] = (),
        user_data: str = CHROME_STABLE,
        host: str | None = None,
    ) -> None:
        """Leave the marks of a Chrome running as process ``pid`` with the ``active`` profiles."""
        root = self.user_data_dir(user_data)
        os.symlink(f"{host or socket.gethostname()}-{pid}", root / "SingletonLock")
        state = self.local_state(user_data)
        state.setdefault("profile", {})["last_active_profiles"] = list(active)
        self.write_local_state(state, user_data)
