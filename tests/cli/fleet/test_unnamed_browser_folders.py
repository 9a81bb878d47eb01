"""Browser folders that no browser uses are removed: what earlier builds left in the kernel's
folder (a deleted browser's profile with its cookies, an undo's empty folder) at the first
command of this build, which moves a browser's earlier profile to where it runs from now; and
after that, with every sweep of import staging. A folder that a record or a runtime names, or
whose browser an import holds, stays."""

from __future__ import annotations

import json
import sqlite3

import pytest
from support.chrome_layout import cookie_database
from support.console_script import run_console_script
from tide_loom_cli.browser_liveness.ops_lock import acquire_ops_lock
from tide_loom_cli.command_daemon.session.state_store import runtime_id_for
from tide_loom_cli.conf.paths import browser_profile_dir, kernel_root_dir, registry_path
from tide_loom_cli.profile.leftovers import UPGRADE

from .import_setup import COOKIES as SOURCE_COOKIES
from .import_setup import local_source

COOKIES = [("shop.example", "sid")]


def run(*args: str) -> dict:
    ran = run_console_script(*args)
    assert ran.exit_code == 0, ran.stdout + ran.stderr
    return json.loads(ran.stdout)


def create(name: str) -> str:
    return run("browser", "create", "--type", "stealth", "--name", name, "--desc", "")["id"]


def as_an_earlier_build_left_it() -> None:
    """The registry as an earlier build kept it: its upgrade to this build not yet done."""
    with sqlite3.connect(registry_path()) as connection:
        connection.execute("DELETE FROM imports WHERE name = ?", (UPGRADE,))


def test_the_first_command_moves_a_browser_s_earlier_profile_and_removes_what_nothing_names(
    server_account,
):
    kept = create("kept")
    browsers = kernel_root_dir() / "browsers"
    ran_from = browsers / runtime_id_for(f"stealth:{kept}") / "profile"
    cookie_database(ran_from / "Network" / "Cookies", COOKIES)
    cookie_database(browsers / kept / "profile" / "Network" / "Cookies", COOKIES)
    cookie_database(browsers / "br-0999" / "profile" / "Network" / "Cookies", COOKIES)
    (browsers / "br-0998").mkdir()
    as_an_earlier_build_left_it()

    run("browser", "list")

    assert (browser_profile_dir(kept) / "Network" / "Cookies").is_file()
    assert list(browsers.iterdir()) == []


@pytest.mark.parametrize("holder", ["profiles", "kernel browsers", "kernel runtime"])
def test_a_folder_nothing_names_goes_with_the_staging_sweep(server_account, holder):
    create("first")  # the upgrade is done
    folder = {
        "profiles": browser_profile_dir("br-0999"),
        "kernel browsers": kernel_root_dir() / "browsers" / "rt-0123456789abcdef",
        "kernel runtime": kernel_root_dir() / "runtime" / "browsers" / "rt-0123456789abcdef",
    }[holder]
    cookie_database(folder / "Network" / "Cookies", COOKIES)

    run("browser", "list")

    assert not folder.exists()


def test_a_folder_that_is_named_or_held_stays(server_account):
    kept = create("kept")
    cookie_database(browser_profile_dir(kept) / "Network" / "Cookies", COOKIES)
    held = browser_profile_dir("br-0999")  # an import into it holds its browser's lock
    cookie_database(held / "Network" / "Cookies", COOKIES)
    running = kernel_root_dir() / "browsers" / "rt-0123456789abcdef"
    running.mkdir(parents=True)
    records = kernel_root_dir() / "runtime" / "records"
    records.mkdir(parents=True, exist_ok=True)
    (records / f"{running.name}.json").write_text("{}")

    with acquire_ops_lock("br-0999"):
        run("browser", "list")

    assert (browser_profile_dir(kept) / "Network" / "Cookies").is_file()
    assert (held / "Network" / "Cookies").is_file()
    assert running.is_dir()


@pytest.mark.parametrize("holder", ["profiles", "kernel browsers"])
def test_a_folder_of_the_users_where_a_linked_holder_leads_stays(server_account, tmp_path, holder):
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


@pytest.mark.parametrize("direction", ["into", "from"])
def test_an_import_first_after_the_upgrade_keeps_a_browser_s_earlier_profile(
    server_account, chrome_home, direction
):
    ran, copy = create("ran"), create("copy")
    profile_id, _ = local_source(chrome_home)
    ran_from = kernel_root_dir() / "browsers" / runtime_id_for(f"stealth:{ran}") / "profile"
    cookie_database(ran_from / "Network" / "Cookies", SOURCE_COOKIES)
    (ran_from / "Preferences").write_text("settings of earlier runs")
    as_an_earlier_build_left_it()

    if direction == "into":
        imported = run("browser", "import-profile", ran, profile_id)
    else:
        imported = run("browser", "import-profile", copy, f"browser:{ran}")
    run("browser", "list")

    assert imported["cookies_count"] == len(SOURCE_COOKIES)
    assert (browser_profile_dir(ran) / "Preferences").read_text() == "settings of earlier runs"
    assert list((kernel_root_dir() / "browsers").iterdir()) == []


def test_the_upgrade_moves_no_profile_through_a_link_a_delete_would_not_follow(
    server_account, tide_loom_home, tmp_path
):
    ran = create("ran")
    ran_from = kernel_root_dir() / "browsers" / runtime_id_for(f"stealth:{ran}") / "profile"
    cookie_database(ran_from / "Network" / "Cookies", COOKIES)
    shared = tmp_path / "shared"
    shared.mkdir(0o770)
    shared.chmod(0o770)
    (tide_loom_home / "profiles").symlink_to(shared, target_is_directory=True)
    as_an_earlier_build_left_it()

    run("browser", "list")

    assert list(shared.iterdir()) == []
    assert (ran_from / "Network" / "Cookies").is_file()
