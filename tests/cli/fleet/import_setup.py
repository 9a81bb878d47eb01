"""Browsers and source profiles that the import tests share."""

from __future__ import annotations

import sqlite3
from pathlib import Path

from support.chrome_layout import BROWSER_COOKIES, cookie_database
from support.command_line import local_registry
from tide_loom_cli.conf.paths import browser_profile_dir
from tide_loom_cli.enums import BrowserType

COOKIES = [("shop.example", "sid"), ("news.example", "id")]


def browser(browser_type: BrowserType, name: str) -> str:
    return local_registry().create_browser(type=browser_type, name=name).id


def stored_profile(path: Path) -> str:
    """The local profile at ``path`` stored as list-profiles stores it; returns its id."""
    return local_registry().upsert_profile(path=str(path), browser_name="Google Chrome")["id"]


def local_source(chrome_home, directory: str = "Default") -> tuple[str, Path]:
    path = chrome_home.add_profile(directory, name="Personal", cookies=COOKIES,
                                   origins=["https://shop.example"])  # fmt: skip
    return stored_profile(path), path


def managed_source(name: str = "seed") -> str:
    """A chrome browser whose managed profile holds cookies; returns its id."""
    browser_id = browser(BrowserType.CHROME, name)
    cookie_database(browser_profile_dir(browser_id) / BROWSER_COOKIES, COOKIES)
    return browser_id


def cookies_in(profile: Path) -> list[tuple[str, str]]:
    database = profile / BROWSER_COOKIES
    if not database.exists():
        return []
    connection = sqlite3.connect(database)
    try:
        return sorted(connection.execute("SELECT host_key, name FROM cookies"))
    finally:
        connection.close()
