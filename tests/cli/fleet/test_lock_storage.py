"""The commands that lock a browser (a create that imports a profile, an import, a delete) on a
home where no lock can be taken: a file system that keeps no locks, or a `locks` folder that is
a file. Each answers one line saying which lock and why, and has written and sent nothing."""

from __future__ import annotations

import os

import pytest
from support.console_script import run_console_script
from tide_loom_cli.conf.paths import root_dir

from .create_helpers import all_records

# Loaded by the console script's interpreter before the command: every flock fails as on a
# network share that keeps no locks.
NO_LOCKS = """
import errno, fcntl

def _no_locks(fd, operation):
    raise OSError(errno.ENOLCK, "No locks available")

fcntl.flock = _no_locks
"""


@pytest.fixture
def browsers(server_account, chrome_home, fleet):
    """A stealth and a chrome browser made while locks work, and a source profile's id."""
    path = chrome_home.add_profile("Default", name="Personal", cookies=[("shop.example", "sid")])
    profile_id = fleet._get_registry().upsert_profile(path=path, browser_name="Chrome")["id"]
    made = {}
    for browser_type in ("stealth", "chrome"):
        ran = run_console_script("browser", "create", "--type", browser_type, "--name",
                                 browser_type, "--desc", "")  # fmt: skip
        assert ran.exit_code == 0, ran.stdout + ran.stderr
        made[browser_type] = ran.answer["id"]
    return {**made, "profile": profile_id}


def without_file_locks(tmp_path):
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(NO_LOCKS)
    # Before the build under test, wherever that is.
    path = os.pathsep.join([str(site), *filter(None, [os.environ.get("PYTHONPATH")])])
    return {"PYTHONPATH": path}, "its file system keeps no file locks"


def with_locks_folder_a_file(tmp_path):
    locks = root_dir() / "locks"
    if locks.exists():
        locks.rmdir()
    locks.write_text("not a folder")
    return {}, f"The lock folder {locks} is not a folder"


COMMANDS = [
    ("create", "--type", "stealth", "--name", "new", "--desc", "", "--source-profile", "{profile}"),
    ("create", "--type", "chrome", "--name", "new", "--desc", "", "--source-profile", "{profile}"),
    ("import-profile", "{chrome}", "{profile}"),
    ("delete", "{stealth}"),
    ("delete", "{chrome}"),
]


@pytest.mark.parametrize("storage", [without_file_locks, with_locks_folder_a_file])
@pytest.mark.parametrize(
    "command", COMMANDS, ids=["create-stealth", "create-chrome", "import", "delete-stealth",
                              "delete-chrome"]
)  # fmt: skip
def test_no_lock_is_one_line_and_nothing_done(server_account, browsers, tmp_path, storage,
                                              command):  # fmt: skip
    env, why = storage(tmp_path)
    before = sorted((b.id, b.updated_at_ms) for b in all_records())
    asked_before = len(server_account.browser_resources.received())
    ran = run_console_script("browser", *[w.format(**browsers) for w in command], env=env)
    assert ran.exit_code == 1, ran.stdout + ran.stderr
    assert ran.answer["error_name"] == "REGISTRY_STORAGE_FAILED"
    assert why in ran.answer["error"]
    assert str(root_dir() / "locks") in ran.answer["error"]
    assert ran.stderr == ""
    assert sorted((b.id, b.updated_at_ms) for b in all_records()) == before
    asked = server_account.browser_resources.received()[asked_before:]
    assert [r.route for r in asked if r.route != "browser_list"] == []
