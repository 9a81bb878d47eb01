"""`tide-loom browser create --source-profile` killed (`kill -9`) while it imports: the next
command finds no half-made browser. The record, its profile directory and its server browser
are undone, and the name is free again."""

from __future__ import annotations

import contextlib
import os
import signal
import sqlite3
import subprocess
import time
from pathlib import Path

import pytest
from support.command_line import console_script, run_cli
from support.processes import started_processes
from tide_loom_cli.conf.paths import registry_path
from tide_loom_cli.profile.sources import browser_profile_path
from tide_loom_cli.registry import Registry

from .create_helpers import all_records

LOGGER = "tide_loom_cli.commands.fleet"
NAME = "seeded"
POLL_SECONDS = 0.01
MAX_POLLS = 6000


@contextlib.contextmanager
def cookies_held_by_another_program(profile: Path):
    """Keep the source's cookie database locked, so the import waits on it (for a few
    seconds, then gives up): the import is surely under way while the lock is held."""
    conn = sqlite3.connect(profile / "Network" / "Cookies", isolation_level=None)
    try:
        conn.execute("BEGIN EXCLUSIVE")
        yield
        conn.execute("ROLLBACK")
    finally:
        conn.close()


@pytest.fixture
def source_profile(fleet, chrome_home, server_account):
    path = chrome_home.add_profile("Default", name="Personal", cookies=[("shop.example", "sid")])
    profile_id = fleet._get_registry().upsert_profile(path=path, browser_name="Chrome")["id"]
    return path, profile_id


@pytest.fixture
def create_process():
    """`create_process(type, profile_id)`: the console script creating NAME from the profile."""
    with started_processes() as started:

        def start(browser_type: str, profile_id: str) -> subprocess.Popen:
            command = [str(console_script()), "browser", "create", "--type", browser_type,
                       "--name", NAME, "--desc", "", "--source-profile", profile_id]  # fmt: skip
            process = subprocess.Popen(
                command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=dict(os.environ)
            )
            started.append(process)
            return process

        yield start


def recorded(browser_type: str):
    """The record of NAME once the create has written it, else none."""
    if not registry_path().exists():
        return None
    browsers = Registry(registry_path=registry_path()).list_browsers_by_type(browser_type)
    return next((b for b in browsers if b.name == NAME), None)


def import_leftovers(browser_id: str, browser_type: str) -> list[Path]:
    """The browser's profile directory and the copies staged beside it, where they exist."""
    profile = browser_profile_path(browser_id, browser_type)
    staged = profile.parent.glob(f".{profile.name}.import-*") if profile.parent.exists() else []
    return [p for p in [profile, *staged] if p.exists()]


def importing(record, browser_type: str) -> bool:
    """Whether the import has begun writing: the browser's profile directory exists."""
    return record is not None and browser_profile_path(record.id, browser_type).exists()


def kill_while_importing(process: subprocess.Popen, browser_type: str):
    for _ in range(MAX_POLLS):
        record = recorded(browser_type)
        if importing(record, browser_type) or process.poll() is not None:
            break
        time.sleep(POLL_SECONDS)
    assert importing(record, browser_type), process.communicate()[1]
    process.send_signal(signal.SIGKILL)
    assert process.wait() == -signal.SIGKILL  # killed mid-import, not finished
    return record


@pytest.mark.parametrize("browser_type", ["chrome", "stealth"])
def test_the_next_command_undoes_a_create_killed_mid_import(
    server_account, source_profile, create_process, log_records, browser_type
):
    path, profile_id = source_profile
    with cookies_held_by_another_program(path):
        process = create_process(browser_type, profile_id)
        killed = kill_while_importing(process, browser_type)
    assert killed.source_profile == profile_id
    logs = log_records(LOGGER)
    listed = run_cli("browser", "list")
    assert listed.exit_code == 0, listed.stdout
    assert listed.answer["total"] == 0
    assert all_records() == []
    assert import_leftovers(killed.id, browser_type) == []
    assert server_account.browser_resources.ids() == []
    [warning] = [r for r in logs() if r.levelname == "WARNING"]
    assert warning.args[:2] == (killed.id, NAME)
    again = run_cli("browser", "create", "--type", browser_type, "--name", NAME, "--desc", "",
                    "--source-profile", profile_id)  # fmt: skip
    assert again.exit_code == 0, again.stdout
    assert again.answer["imported_cookies"] == 1
    [record] = all_records()
    assert (record.id, record.name) == (again.answer["id"], NAME)


def test_a_create_still_importing_is_left_alone(server_account, source_profile, create_process):
    path, profile_id = source_profile
    with cookies_held_by_another_program(path):
        process = create_process("chrome", profile_id)
        for _ in range(MAX_POLLS):
            if recorded("chrome") is not None or process.poll() is not None:
                break
            time.sleep(POLL_SECONDS)
        # Another command while the import waits: the browser is being made, not abandoned.
        listed = run_cli("browser", "list")
        assert [b["name"] for b in listed.answer["browsers"]] == [NAME]
    _, stderr = process.communicate(timeout=120)
    assert process.returncode == 0, stderr
    [record] = all_records()
    assert record.name == NAME
