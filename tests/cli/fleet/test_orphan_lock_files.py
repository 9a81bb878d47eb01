"""`browser list` removes the lock files that commands killed on their way out left: an
operations lock file whose browser has no record (a delete killed after dropping it), an owner
lock file beside the registry whose work is over (a create killed after recording its end). It
removes only those, and only while no one holds them; anything else in those folders stays."""

from __future__ import annotations

import os

import pytest
from support.console_script import run_console_script
from support.lock_holders import held_elsewhere, holding_processes
from tide_loom_cli.browser_liveness.ops_lock import ops_lock_path
from tide_loom_cli.conf.paths import registry_path

GONE_BROWSER = "0123456789abcdef"
HELD_BROWSER = "fedcba9876543210"
# Another process holds it through the shared lock helper, as a command does.
_HOLDER = (
    "import sys\n"
    "from pathlib import Path\n"
    "from tide_loom_kernel.infrastructure.runtime.file_lock import take_lock_now\n"
    "assert take_lock_now(Path(sys.argv[1])) is not None\n"
    "print('held', flush=True)\n"
    "sys.stdin.read()\n"
)


def owner_lock_path(owner_id):
    path = registry_path()
    return path.with_name(f"{path.name}-owners") / f"{owner_id}.lock"


def plant(path):
    path.parent.mkdir(parents=True, exist_ok=True, mode=0o700)
    path.touch(mode=0o600)
    return path


@pytest.fixture
def live_browser(server_account):
    ran = run_console_script("browser", "create", "--type", "stealth", "--name", "kept",
                             "--desc", "")  # fmt: skip
    assert ran.exit_code == 0, ran.stdout + ran.stderr
    return ran.answer["id"]


def test_a_list_removes_only_the_lock_files_no_one_holds_of_browsers_and_work_gone(
    live_browser,
):
    orphans = [
        plant(ops_lock_path(GONE_BROWSER)),  # its delete was killed after dropping the record
        plant(owner_lock_path(GONE_BROWSER)),  # its undo was killed likewise
        plant(owner_lock_path("create-00112233445566ff")),  # a create's intent, recorded
        plant(owner_lock_path(live_browser)),  # its create was killed after finishing
    ]
    kept = [plant(ops_lock_path(live_browser))]
    held = [plant(ops_lock_path(HELD_BROWSER)), plant(owner_lock_path(HELD_BROWSER))]
    with holding_processes(_HOLDER) as hold:
        holders = [hold(path) for path in held]
        held_files = [os.stat(path).st_ino for path in held]

        listed = run_console_script("browser", "list")

        assert listed.exit_code == 0, listed.stdout + listed.stderr
        assert listed.stderr == ""
        assert [browser["id"] for browser in listed.answer["browsers"]] == [live_browser]
        assert [path for path in orphans if os.path.lexists(path)] == []
        assert [path for path in kept if not path.is_file()] == []
        # Each holder still holds the file at its path: none was removed under it.
        assert [os.stat(path).st_ino for path in held] == held_files
        assert [held_elsewhere(path) for path in held] == [True, True]
        assert [holder.poll() for holder in holders] == [None, None]


def plant_link(path, tmp_path):
    target = tmp_path / "the-user's"
    target.write_text("kept")
    path.symlink_to(target)


def plant_folder(path, tmp_path):
    path.mkdir()


def plant_other_name(path, tmp_path):
    plant(path.with_name(f"{GONE_BROWSER}.lock.bak"))


def plant_dot_name(path, tmp_path):
    plant(path.with_name(f".{GONE_BROWSER}.lock"))


def entries(folder):
    return sorted((entry.name, entry.is_symlink(), entry.is_dir()) for entry in os.scandir(folder))


@pytest.mark.parametrize("where", [ops_lock_path, owner_lock_path], ids=["locks", "owners"])
@pytest.mark.parametrize(
    "planted", [plant_link, plant_folder, plant_other_name, plant_dot_name],
    ids=["link", "folder", "other-name", "dot-name"],
)  # fmt: skip
def test_what_is_no_lock_file_of_a_gone_browser_stays(live_browser, tmp_path, where, planted):
    path = where(GONE_BROWSER)
    path.parent.mkdir(parents=True, exist_ok=True, mode=0o700)
    planted(path, tmp_path)
    there = entries(path.parent)

    listed = run_console_script("browser", "list")

    assert listed.exit_code == 0, listed.stdout + listed.stderr
    assert entries(path.parent) == there
    assert [target.read_text() for target in tmp_path.glob("the-user*")] in ([], ["kept"])


def test_a_lock_folder_that_is_a_link_is_not_swept(live_browser, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    plant(elsewhere / f"{GONE_BROWSER}.lock")
    locks = ops_lock_path(GONE_BROWSER).parent
    locks.mkdir(exist_ok=True)
    for path in locks.iterdir():
        path.rename(elsewhere / path.name)
    locks.rmdir()
    locks.symlink_to(elsewhere, target_is_directory=True)

    listed = run_console_script("browser", "list")

    assert listed.exit_code == 0, listed.stdout + listed.stderr
    assert (elsewhere / f"{GONE_BROWSER}.lock").is_file()
