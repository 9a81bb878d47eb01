"""Copying a profile's cookies and local storage into a browser's profile directory."""

from __future__ import annotations

import os
import sqlite3
import stat
from pathlib import Path

import pytest
from support.chrome_layout import BROWSER_COOKIES, BROWSER_LOCAL_STORAGE, cookie_database
from tide_loom_cli.conf.paths import browser_profile_dir
from tide_loom_cli.profile.browser_folders import MARK
from tide_loom_cli.profile.sources import ProfileSource
from tide_loom_cli.profile.transfer import execute_transfer
from tide_loom_cli.registry import (
    RegistryBrowserRunningError,
    RegistryInvalidParamError,
    RegistryProfileImportFailedError,
    RegistryProfileSourceNotFoundError,
    RegistryUnsupportedTargetError,
)

ORIGINS = ["https://shop.example", "http://localhost:8080"]


@pytest.fixture
def source(chrome_home):
    path = chrome_home.add_profile(
        "Default",
        name="Personal",
        cookies=[("shop.example", "sid"), ("shop.example", "cart"), ("news.example", "id")],
        origins=ORIGINS,
    )
    return ProfileSource("local", "local_1", str(path), "Personal")


def _cookies(profile, database=BROWSER_COOKIES):
    connection = sqlite3.connect(profile / database)
    try:
        return sorted(connection.execute("SELECT host_key, name FROM cookies"))
    finally:
        connection.close()


def _tree(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


def _transfer(source, target_id="b1", target_type="chrome", **options):
    if target_type == "chrome":
        options.setdefault("target_profile_dir", str(browser_profile_dir(target_id)))
    return execute_transfer(
        source_profile=source, target_browser_id=target_id, target_type=target_type, **options
    )


@pytest.mark.parametrize(
    "target_type, channel, target",
    [
        ("chrome", "chrome_profile", lambda: browser_profile_dir("b1")),
        ("stealth", "stealth_profile", lambda: browser_profile_dir("b1")),
    ],
)
def test_cookies_and_local_storage_are_copied_and_counted(source, target_type, channel, target):
    source_dir = Path(source.path)
    before = _tree(source_dir)
    result = _transfer(source, target_type=target_type)
    assert result == {
        "channel": channel,
        "cookies_count": 3,
        "ls_domains_count": 2,
        "files_copied": 3,  # the cookie database and the two LevelDB files
        "dirs_copied": 2,  # "Local Storage" and its "leveldb"
        "warnings": [],
    }
    profile = target()
    assert _cookies(profile) == [("news.example", "id"), ("shop.example", "cart"),
                                 ("shop.example", "sid")]  # fmt: skip
    # Where the browser started with the folder as its user-data directory reads them.
    assert _tree(profile) == [
        MARK,  # the product's: a folder it made for this browser
        "Default",
        "Default/Cookies",
        "Default/Local Storage",
        "Default/Local Storage/leveldb",
        "Default/Local Storage/leveldb/000003.log",
        "Default/Local Storage/leveldb/CURRENT",
    ]
    assert stat.S_IMODE((profile / BROWSER_COOKIES).stat().st_mode) == 0o600
    assert stat.S_IMODE(profile.stat().st_mode) == 0o700
    assert _tree(source_dir) == before  # the source is only read


def test_an_import_replaces_the_targets_cookies_and_storage_only(source):
    target = browser_profile_dir("b1")
    cookie_database(target / BROWSER_COOKIES, [("old.example", "x")])
    # A journal the browser left belongs to the old database: kept, it would be played into the
    # new one at the next start.
    (target / "Default" / "Cookies-journal").write_bytes(b"pages of the old database")
    (target / BROWSER_LOCAL_STORAGE / "leveldb").mkdir(parents=True)
    (target / BROWSER_LOCAL_STORAGE / "leveldb" / "stale.ldb").write_bytes(
        b"META:https://old.example"
    )
    (target / "Default" / "Bookmarks").write_text("kept")
    _transfer(source)
    assert ("old.example", "x") not in _cookies(target)
    assert not (target / "Default" / "Cookies-journal").exists()
    assert not (target / BROWSER_LOCAL_STORAGE / "leveldb" / "stale.ldb").exists()
    assert (target / "Default" / "Bookmarks").read_text() == "kept"
    assert [p.name for p in target.parent.iterdir()] == ["b1"]  # no staging left behind


SOURCE_COOKIES = [("a.example", "one"), ("b.example", "two")]


# The source's databases, written in this order: the last one holds SOURCE_COOKIES.
@pytest.mark.parametrize(
    "databases",
    [
        ["Cookies"],  # Chromium on Linux
        ["Network/Cookies"],  # a build that moved it
        ["Network/Cookies", "Cookies"],  # both left: the one written last is read
        ["Cookies", "Network/Cookies"],
        ["Default/Cookies"],  # a browser's folder, after it has run
    ],
)
def test_the_source_s_cookie_database_is_copied_where_the_browser_reads_it(chrome_home, databases):
    profile = chrome_home.add_profile("Profile 2")
    *earlier, last = databases
    for second, database in enumerate(earlier):
        cookie_database(profile / database, [("stale.example", "old")])
        os.utime(profile / database, (second, second))
    cookie_database(profile / last, SOURCE_COOKIES)
    result = _transfer(ProfileSource("local", "local_3", str(profile), "P"))
    assert (result["cookies_count"], result["files_copied"]) == (len(SOURCE_COOKIES), 1)
    assert _cookies(browser_profile_dir("b1")) == sorted(SOURCE_COOKIES)
    assert _tree(browser_profile_dir("b1")) == [MARK, "Default", "Default/Cookies"]


def test_an_empty_source_says_so(chrome_home):
    empty = ProfileSource("local", "local_2", str(chrome_home.add_profile("Profile 1")), "P")
    result = _transfer(empty)
    assert (result["cookies_count"], result["ls_domains_count"], result["files_copied"]) == (
        0,
        0,
        0,
    )
    assert result["warnings"] == ["The source profile holds no cookies and no local storage."]


def test_links_in_the_source_are_skipped_not_followed(source, tmp_path):
    secret = tmp_path / "secret.txt"
    secret.write_text("META:https://leak.example")
    os.symlink(secret, Path(source.path, "Local Storage", "leveldb", "linked.log"))
    result = _transfer(source)
    assert result["ls_domains_count"] == 2
    assert result["warnings"] == [
        "Skipped Local Storage/leveldb/linked.log: it is a symbolic link."
    ]
    assert not (
        browser_profile_dir("b1") / BROWSER_LOCAL_STORAGE / "leveldb" / "linked.log"
    ).exists()


@pytest.mark.parametrize(
    "case, error",
    [
        ("chrome-direct target", RegistryUnsupportedTargetError),
        ("foreign target directory", RegistryInvalidParamError),
        ("source directory missing", RegistryProfileSourceNotFoundError),
        ("source is the target", RegistryInvalidParamError),
        ("target is a link", RegistryProfileImportFailedError),
        ("unreadable cookie database", RegistryProfileImportFailedError),
    ],
)
def test_refused_transfers_leave_the_target_alone(source, tmp_path, case, error):
    outside = tmp_path / "outside"
    outside.mkdir()
    target = browser_profile_dir("b1")
    options = {}
    if case == "chrome-direct target":
        options["target_type"] = "chrome-direct"
    elif case == "foreign target directory":
        options["target_profile_dir"] = str(outside)
    elif case == "source directory missing":
        source = ProfileSource("local", "local_1", str(tmp_path / "gone"), "Gone")
    elif case == "source is the target":
        target.mkdir(parents=True)
        source = ProfileSource("managed", "browser:b1", str(target), "Self")
    elif case == "target is a link":
        target.parent.mkdir(parents=True)
        os.symlink(outside, target)
    else:
        Path(source.path, "Network", "Cookies").write_bytes(b"not a database")
    with pytest.raises(error):
        _transfer(source, **options)
    assert list(outside.iterdir()) == []
    if case not in ("target is a link", "source is the target"):
        assert not target.exists()


def test_a_failed_import_keeps_what_the_target_had(source):
    target = browser_profile_dir("b1")
    cookie_database(target / BROWSER_COOKIES, [("old.example", "x")])
    Path(source.path, "Network", "Cookies").write_bytes(b"not a database")
    with pytest.raises(RegistryProfileImportFailedError, match="cookie database"):
        _transfer(source)
    assert _cookies(target) == [("old.example", "x")]


def test_a_running_chrome_blocks_the_import_unless_allowed(chrome_home, source, live_pid):
    chrome_home.mark_running(live_pid, active=["Default"])
    command = "tide-loom browser import-profile b1 local_1 --allow-restart-chrome"
    with pytest.raises(RegistryBrowserRunningError) as refused:
        _transfer(source, restart_confirmation_command=command)
    assert command in refused.value.message
    assert not browser_profile_dir("b1").exists()
    result = _transfer(source, allow_restart_chrome=True, restart_confirmation_command=command)
    assert result["cookies_count"] == 3
    assert result["warnings"] == [
        "Chrome was running with the source profile: a snapshot of its data was copied."
    ]


def test_a_managed_source_is_not_checked_for_chrome(chrome_home, source, live_pid):
    chrome_home.mark_running(live_pid)
    managed = ProfileSource("managed", "browser:x", source.path, "X")
    assert _transfer(managed)["cookies_count"] == 3


@pytest.mark.parametrize("target_type", ["chrome", "stealth"])
def test_copies_and_folders_are_owner_only_from_the_start(source, tide_loom_home, monkeypatch,
                                                          target_type):  # fmt: skip
    # Nothing may rely on tightening modes afterwards: an import killed before that would
    # leave its copies readable by others.
    monkeypatch.setattr(os, "chmod", lambda *args, **kwargs: None)
    tide_loom_home.mkdir(mode=0o700)
    _transfer(source, target_type=target_type)
    made = list(tide_loom_home.rglob("*"))
    assert any(p.name == "Cookies" for p in made)
    assert {str(p): stat.S_IMODE(p.stat().st_mode) for p in made} == {
        str(p): 0o700 if p.is_dir() else 0o600 for p in made
    }


def test_a_profiles_folder_kept_elsewhere_through_a_link_still_takes_imports(source, tmp_path):
    elsewhere = tmp_path / "big-disk" / "profiles"
    elsewhere.mkdir(parents=True)
    profiles = browser_profile_dir("b1").parent
    profiles.parent.mkdir(parents=True, exist_ok=True)
    os.symlink(elsewhere, profiles)
    assert _transfer(source)["cookies_count"] == 3
    assert [p.name for p in elsewhere.iterdir()] == ["b1"]
