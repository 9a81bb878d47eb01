"""`tide-loom browser delete` killed (`kill -9`) while it removes the browser's files: the record
is still there, so the next command finishes the delete (a delete again, or for a stealth browser
the server no longer has, the listing that syncs that in). No copied profile, no session row with
a proxy URL, is left that no browser owns."""

from __future__ import annotations

import os
import signal
import subprocess

import pytest
from support.command_line import console_script
from support.console_script import run_console_script
from support.polling import wait_until
from support.processes import started_processes
from tide_loom_cli.command_daemon.session.registry import SessionRegistry

from ..create_helpers import all_records
from .killed_create import import_leftovers

# Loaded by the console script's interpreter before the command: the process stops itself as its
# removal of the browser's profile begins, so the test can kill it there.
STOP_AT_PROFILE_REMOVAL = """
import os, signal
import tide_loom_cli.profile.removal as removal

_remove = removal.remove_browser_profile

def _stop_first(*args, **kwargs):
    os.kill(os.getpid(), signal.SIGSTOP)
    return _remove(*args, **kwargs)

removal.remove_browser_profile = _stop_first
"""


def is_stopped(pid: int) -> bool:
    with open(f"/proc/{pid}/stat", "rb") as stat:
        return stat.read().rpartition(b")")[2].split()[0] == b"T"


def seeded_browser(browser_type: str, profile_id: str) -> str:
    ran = run_console_script("browser", "create", "--type", browser_type, "--name", "seeded",
                             "--desc", "", "--source-profile", profile_id)  # fmt: skip
    assert ran.exit_code == 0, ran.stdout + ran.stderr
    browser_id = ran.answer["id"]
    SessionRegistry().mark_open_pending(
        session_name="s1", browser_key=browser_id, browser_type=browser_type,
        browser_id=browser_id, url="https://shop.example", proxy_type=None, proxy_region=None,
        proxy_url=None, static_proxy_id=None,
    )  # fmt: skip
    return browser_id


def kill_while_removing_files(browser_id: str, tmp_path) -> None:
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(STOP_AT_PROFILE_REMOVAL)
    with started_processes() as started:
        process = subprocess.Popen(
            [str(console_script()), "browser", "delete", browser_id],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env={**os.environ, "PYTHONPATH": os.pathsep.join(
                [str(site), *filter(None, [os.environ.get("PYTHONPATH")])])},
        )  # fmt: skip
        started.append(process)
        wait_until(lambda: process.poll() is not None or is_stopped(process.pid))
        process.send_signal(signal.SIGKILL)
        assert process.wait() == -signal.SIGKILL


@pytest.mark.parametrize(
    ("browser_type", "next_command"),
    [("stealth", ("list",)), ("stealth", ("delete", "{id}")), ("chrome", ("delete", "{id}"))],
)
def test_a_delete_killed_while_removing_files_is_finished_by_the_next_command(
    server_account, source_profile, tmp_path, browser_type, next_command
):
    browser_id = seeded_browser(browser_type, source_profile[1])
    assert import_leftovers(browser_id, browser_type) != []
    kill_while_removing_files(browser_id, tmp_path)
    ran = run_console_script("browser", *(w.format(id=browser_id) for w in next_command))
    assert ran.exit_code == 0, ran.stdout + ran.stderr
    assert all_records() == []
    assert import_leftovers(browser_id, browser_type) == []
    assert SessionRegistry().get_open(browser_id) is None
