"""The sweep of browser folders no browser uses, which `browser list` runs (as do creates and
imports): it removes a folder the product made for a browser that is gone, and a folder of a
browser run that has ended, each with one WARNING that names it. A folder it cannot tell as its
own (a user's, whatever its name), one that a record or a runtime names, one whose browser an
import holds, and what a linked holder leads to, stay."""

from __future__ import annotations

import json
import os
import sqlite3
from contextlib import closing

import pytest
from support.chrome_layout import cookie_database
from support.command_line import CliOutcome, local_registry
from support.console_script import run_console_script
from support.sessions import kill_servers_of
from tide_loom_cli.browser_liveness.ops_lock import acquire_ops_lock
from tide_loom_cli.conf.paths import browser_profile_dir, kernel_root_dir
from tide_loom_cli.profile.browser_folders import (
    MARK,
    is_marked_browser_folder,
    mark_browser_folder,
)

COOKIES = [("shop.example", "sid")]
SESSION = "sweep"
RUNTIME_ID = "rt-0123456789abcdef"


@pytest.fixture
def account(product_server, tide_loom_home):
    """The stand-in server's account, its key in the settings file; the session's server is
    killed at the end."""
    tide_loom_home.mkdir(parents=True, exist_ok=True)
    settings = {"api_key": "account-key-1", "server_url": product_server.base_url}
    (tide_loom_home / "settings.json").write_text(json.dumps(settings))
    yield product_server
    kill_servers_of(SESSION)


def run(*args: str) -> CliOutcome:
    ran = run_console_script(*args)
    assert ran.exit_code == 0, ran.stdout + ran.stderr
    return ran


def create(name: str, browser_type: str = "stealth") -> str:
    return run("browser", "create", "--type", browser_type, "--name", name, "--desc", "").answer[
        "id"
    ]


def warnings(ran: CliOutcome) -> list[str]:
    return [line for line in ran.stderr.splitlines() if line.startswith("WARNING")]


def imported_into(browser_type: str, chrome_home) -> str:
    chrome_home.add_profile("Default", name="Personal", cookies=COOKIES)
    [local] = run("browser", "list-profiles").answer["local_profiles"]
    browser_id = create("seeded", browser_type)
    run("browser", "import-profile", browser_id, local["profile_id"])
    return browser_id


def started() -> str:
    browser_id = create("ran")
    run("--session", SESSION, "browser", "open", browser_id, "https://example.org/")
    run("session", "close", SESSION)
    return browser_id


def gone(account, browser_id: str) -> None:
    """The browser is gone from the server and the registry, its folder left behind (as by a
    delete whose removal of the folder failed)."""
    if browser_id in account.browser_resources.ids():
        account.browser_resources.remove(browser_id)
    local_registry().delete_browser(browser_id)


@pytest.mark.parametrize(
    "made_by, browser_type",
    [("import", "chrome"), ("import", "stealth"), ("start", "stealth")],
)
def test_a_folder_the_product_made_for_a_browser_now_gone_is_removed_and_named(
    account, chrome_home, made_by, browser_type
):
    browser_id = started() if made_by == "start" else imported_into(browser_type, chrome_home)
    folder = browser_profile_dir(browser_id)
    assert (folder / MARK).read_text() == browser_id
    gone(account, browser_id)

    ran = run("browser", "list")

    assert not folder.exists()
    [warning] = warnings(ran)
    assert str(folder) in warning and browser_id in warning


@pytest.mark.parametrize("holder", ["browsers", "runtime/browsers"])
def test_a_folder_of_a_browser_run_that_has_ended_is_removed_and_named(account, holder):
    create("first")  # the registry exists
    folder = kernel_root_dir() / holder / RUNTIME_ID
    cookie_database(folder / "Default" / "Cookies", COOKIES)

    ran = run("browser", "list")

    assert not folder.exists()
    [warning] = warnings(ran)
    assert str(folder) in warning


def test_a_folder_the_product_cannot_tell_as_its_own_stays_and_nothing_is_said(account):
    kept = create("kept")
    profiles = browser_profile_dir(kept).parent
    users = [
        profiles / "my-notes",
        profiles / "backup-of-work",
        profiles / "0123456789abcdef",  # named as a Chrome browser's id is
        profiles / f"copy-of-{kept}",  # a copy of a browser's folder, its mark and all
        kernel_root_dir() / "browsers" / "photos",
        kernel_root_dir() / "runtime" / "browsers" / "notes",
    ]
    for folder in users:
        folder.mkdir(parents=True)
        (folder / "letter.txt").write_text("keep me")
    (profiles / f"copy-of-{kept}" / MARK).write_text(kept)

    ran = run("browser", "list")

    assert [(folder / "letter.txt").read_text() for folder in users] == ["keep me"] * len(users)
    assert ran.stderr == ""


def test_a_folder_that_is_named_or_held_stays(account):
    kept = create("kept")
    cookie_database(browser_profile_dir(kept) / "Default" / "Cookies", COOKIES)
    mark_browser_folder(browser_profile_dir(kept), kept)
    held = browser_profile_dir("br-0999")  # an import into it holds its browser's lock
    cookie_database(held / "Default" / "Cookies", COOKIES)
    mark_browser_folder(held, "br-0999")
    running = kernel_root_dir() / "browsers" / RUNTIME_ID
    running.mkdir(parents=True)
    records = kernel_root_dir() / "runtime" / "records"
    records.mkdir(parents=True, exist_ok=True)
    (records / f"{running.name}.json").write_text("{}")

    with acquire_ops_lock("br-0999"):
        ran = run("browser", "list")

    assert (browser_profile_dir(kept) / "Default" / "Cookies").is_file()
    assert (held / "Default" / "Cookies").is_file()
    assert running.is_dir()
    assert warnings(ran) == []


@pytest.mark.parametrize("holder", ["profiles", "kernel browsers"])
def test_a_folder_of_the_users_where_a_linked_holder_leads_stays(account, tmp_path, holder):
    # The user keeps the browsers' folders on another disk, at its top, beside their own.
    create("first")
    link = {"profiles": browser_profile_dir("x").parent,
            "kernel browsers": kernel_root_dir() / "browsers"}[holder]  # fmt: skip
    disk = tmp_path / "disk"
    (disk / "photos").mkdir(parents=True)
    (disk / "photos" / "holiday.jpg").write_bytes(b"\xff\xd8")
    disk.chmod(0o700)
    if link.exists():
        for entry in link.iterdir():
            entry.rename(disk / entry.name)
        link.rmdir()
    link.parent.mkdir(parents=True, exist_ok=True)
    link.symlink_to(disk, target_is_directory=True)

    run("browser", "list")

    assert (disk / "photos" / "holiday.jpg").is_file()


def _files_of(path) -> list:
    return [path.with_name(f"{path.name}{suffix}") for suffix in ("", "-wal", "-shm")]


def _registry_replaced(path, backup) -> None:
    """A new registry: the user moved the damaged one aside, as its error says."""
    for part in _files_of(path):
        if part.exists():
            part.rename(backup.with_name(part.name))


def _registry_emptied(path, backup) -> None:
    _registry_replaced(path, backup)
    path.write_bytes(b"")


def _registry_restored(path, backup) -> None:
    """An older copy put back: the one taken before the browsers were made."""
    for part in _files_of(path):
        part.unlink(missing_ok=True)
    path.write_bytes(backup.read_bytes())


@pytest.mark.parametrize("spoil", [_registry_replaced, _registry_emptied, _registry_restored])
def test_a_registry_that_does_not_name_a_folder_is_no_proof_it_was_let_go(account, tmp_path, spoil):
    create("from before")  # the registry exists; the older copy is taken now
    path = local_registry().registry_path
    backup = tmp_path / "backup" / path.name
    backup.parent.mkdir()
    with closing(sqlite3.connect(path)) as source, closing(sqlite3.connect(backup)) as copy:
        source.backup(copy)
    folders = {}
    for browser_type in ("chrome", "stealth"):
        browser_id = create(f"{browser_type} one", browser_type)
        folders[browser_type] = browser_profile_dir(browser_id)
        cookie_database(folders[browser_type] / "Default" / "Cookies", COOKIES)
        mark_browser_folder(folders[browser_type], browser_id)
    spoil(path, backup)

    # A create sweeps before any sync: it keeps the folders and leaves the saying to the list.
    created = run("browser", "create", "--type", "chrome", "--name", "after", "--desc", "")
    first = run("browser", "list")
    again = run("browser", "list")

    for folder in folders.values():
        assert (folder / "Default" / "Cookies").is_file()
    assert warnings(created) == []
    # The stealth browser is synced back and names its folder again; the Chrome one is said once.
    [kept] = warnings(first)
    chrome = folders["chrome"]
    assert str(chrome) in kept and f"rm -r {chrome}" in kept
    assert warnings(again) == []


def test_a_folder_with_an_odd_mark_is_kept_and_the_sweep_goes_on(account):
    odd = browser_profile_dir("0123456789abcdef")
    (odd / MARK).mkdir(parents=True)
    released = create("released", "chrome")
    cookie_database(browser_profile_dir(released) / "Default" / "Cookies", COOKIES)
    mark_browser_folder(browser_profile_dir(released), released)
    gone(account, released)

    ran = run("browser", "list")

    assert (odd / MARK).is_dir()
    assert not browser_profile_dir(released).exists()
    [removed] = warnings(ran)
    assert str(browser_profile_dir(released)) in removed


def test_a_mark_that_is_no_file_is_not_ours_and_is_let_go_of(tmp_path):
    folder = tmp_path / "0123456789abcdef"
    (folder / MARK).mkdir(parents=True)
    open_before = sorted(os.listdir("/proc/self/fd"))

    assert not is_marked_browser_folder(folder)

    assert sorted(os.listdir("/proc/self/fd")) == open_before
