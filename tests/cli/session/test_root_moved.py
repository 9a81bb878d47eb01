"""A tide-loom folder moved (`mv` on its file system) while a session runs in it is still that
session's root: through its new path, an open of the session's browser in another session is
refused as running there, and `session close` ends the session's server and browser. The
server finds its own files where the root is now: once idle, it ends and leaves nothing there."""

from __future__ import annotations

import json
import shutil

import pytest
from support.console_script import run_console_script
from support.polling import wait_until
from support.sessions import holding_launch_lock, servers_of
from tide_loom_cli.conf.env import TIDELOOM_SESSION_IDLE_TIMEOUT
from tide_loom_kernel.infrastructure.runtime.process_util import pid_exists

from .session_commands import URL


@pytest.fixture
def moved_root(sessions, tide_loom_home, tmp_path):
    """Where the test moves the root to; moved back at the end, so that the sessions' cleanup
    finds what still runs there."""
    moved = tmp_path / "moved-home"
    yield moved
    if moved.exists():
        shutil.rmtree(tide_loom_home, ignore_errors=True)  # one a command made anew meanwhile
        moved.rename(tide_loom_home)


def test_a_session_whose_root_moved_is_reached_and_closed_through_the_new_path(
    stealth_browser, sessions, tide_loom_home, moved_root
):
    sessions.used.update(("s0", "s1"))
    opened = run_console_script("--session", "s0", "browser", "open", stealth_browser, URL)
    assert opened.exit_code == 0, opened.stdout
    browser_pid = json.loads(opened.stdout)["browser_pid"]
    [server_pid] = servers_of("s0")
    tide_loom_home.rename(moved_root)
    through_new_path = {"TIDE_LOOM_HOME": str(moved_root)}

    elsewhere = run_console_script(
        "--session", "s1", "browser", "open", stealth_browser, URL, env=through_new_path
    )

    answer = json.loads(elsewhere.stdout)
    assert elsewhere.exit_code == 1, answer
    assert answer["error_name"] == "REGISTRY_BROWSER_RUNNING"
    assert 'is already running in session "s0"' in answer["error"]
    assert pid_exists(browser_pid)

    closed = run_console_script("session", "close", "s0", env=through_new_path)

    assert closed.exit_code == 0, closed.stdout
    assert json.loads(closed.stdout)["closed"] is True
    wait_until(lambda: not any(map(pid_exists, (server_pid, browser_pid))),
               what="the end of s0's server and browser")  # fmt: skip


def test_a_server_whose_root_moved_ends_once_idle_and_leaves_nothing_there(
    stealth_browser, sessions, tide_loom_home, moved_root
):
    sessions.used.add("s0")
    # Idle long enough for the test to take the launch lock after the open on a busy machine:
    # the server must still run when its root moves.
    opened = run_console_script(
        "--session", "s0", "browser", "open", stealth_browser, URL,
        env={TIDELOOM_SESSION_IDLE_TIMEOUT: "10"},
    )  # fmt: skip
    assert opened.exit_code == 0, opened.stdout
    browser_pid = json.loads(opened.stdout)["browser_pid"]
    # Held while the root moves, so the server cannot end by itself before.
    with holding_launch_lock("s0"):
        [server_pid] = servers_of("s0")
        tide_loom_home.rename(moved_root)

    wait_until(lambda: not any(map(pid_exists, (server_pid, browser_pid))),
               what="the end of s0's server and browser")  # fmt: skip
    assert list((moved_root / "sessions").glob("*/*")) == []
    assert not tide_loom_home.exists()  # nothing made anew where the root was
