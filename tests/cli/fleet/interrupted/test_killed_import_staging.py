"""The copy a killed `browser import-profile` staged (cookies and local storage, owner-only) is
removed by the next import, create or list, whichever browser that one is about; the copy of an
import still running is kept."""

from __future__ import annotations

import signal
import subprocess

import pytest
from support.console_script import run_console_script
from support.processes import started_processes
from tide_loom_cli.enums import BrowserType

from ..import_setup import browser, local_source
from .killed_create import (
    cookies_held_by_another_program,
    copying,
    staged_copies,
    start_import,
    stopped,
    wait_until,
)


@pytest.fixture
def copy_into(chrome_home):
    """`copy_into(target, then)`: an import into the stealth browser ``target`` caught while it
    copies, then ``then(process)`` done to it there; the source stays held meanwhile."""
    profile_id, path = local_source(chrome_home)

    def run(target: str, then) -> None:
        with started_processes() as started, cookies_held_by_another_program(path):
            process = start_import(started, target, profile_id)
            wait_until(lambda: copying(target, "stealth"), process)
            then(process)

    return run


def kill(process: subprocess.Popen) -> None:
    process.send_signal(signal.SIGKILL)
    process.wait()


@pytest.mark.parametrize(
    "next_command",
    [
        ["browser", "list"],
        ["browser", "create", "--type", "chrome", "--name", "next", "--desc", ""],
        ["browser", "import-profile", "{other}", "{profile}"],
    ],
    ids=["list", "create", "import-into-another"],
)
def test_the_next_command_removes_a_killed_imports_copy(chrome_home, copy_into, next_command):
    killed_in = browser(BrowserType.STEALTH, "stealth")
    copy_into(killed_in, kill)
    assert len(staged_copies(killed_in, "stealth")) == 1
    other = browser(BrowserType.CHROME, "other")
    profile_id, _ = local_source(chrome_home, "Profile 1")
    words = [w.format(other=other, profile=profile_id) for w in next_command]
    ran = run_console_script(*words)
    assert ran.exit_code == 0, ran.stdout + ran.stderr
    assert staged_copies(killed_in, "stealth") == []


def test_a_listing_keeps_the_copy_of_an_import_still_running(copy_into):
    importing_into = browser(BrowserType.STEALTH, "stealth")

    def list_meanwhile(process: subprocess.Popen) -> None:
        stage = staged_copies(importing_into, "stealth")
        with stopped(process.pid):
            assert run_console_script("browser", "list").exit_code == 0
            assert staged_copies(importing_into, "stealth") == stage
        kill(process)

    copy_into(importing_into, list_meanwhile)
