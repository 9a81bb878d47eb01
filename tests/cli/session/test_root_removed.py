"""A tide-loom folder removed (`rm -rf`) while a session runs in it, as scripts and test harnesses
do, and maybe made anew at the same path: the old session's server acts on the folder it was
started for only. When it ends, the new root's session keeps its record, its lease and its
running browser, and a root nobody made again is not made by it either."""

from __future__ import annotations

import json
import os
import shutil
import signal

import pytest
from support.command_line import run_cli
from support.console_script import run_console_script
from support.polling import wait_until
from support.sessions import holding_launch_lock, kill_servers_of, servers_of
from tide_loom_cli.conf.env import TIDELOOM_SESSION_IDLE_TIMEOUT
from tide_loom_kernel.infrastructure.runtime.process_util import pid_exists

from .session_commands import URL, listed_state

SESSION = "s0"


@pytest.fixture
def servers_left_ended(sessions):
    """Every server of the session under the root's path, the old root's among them: ended."""
    sessions.used.add(SESSION)
    yield
    kill_servers_of(SESSION)


def _open(browser_id: str, *, besides: int | None = None, **env: str) -> tuple[int, int]:
    """Open the browser in the session through the console script: (its server, its browser).
    ``besides``: the server of the old root, which runs under the same path."""
    opened = run_console_script("--session", SESSION, "browser", "open", browser_id, URL, env=env)
    assert opened.exit_code == 0, opened.stdout + opened.stderr
    [server] = [pid for pid in servers_of(SESSION) if pid != besides]
    return server, json.loads(opened.stdout)["browser_pid"]


def _remove(home) -> bytes:
    """Remove the root as `rm -rf` does; returns its settings file, to make a root anew."""
    settings = (home / "settings.json").read_bytes()
    shutil.rmtree(home)
    return settings


def _end(server: int, browser: int) -> None:
    """Stop the server as a signal does (it stops its browser first), and wait for both."""
    os.kill(server, signal.SIGTERM)
    wait_until(lambda: not pid_exists(server) and not pid_exists(browser),
               what="the end of the old root's server and browser")  # fmt: skip


def test_the_server_of_a_removed_root_leaves_the_root_made_at_its_path_alone(
    stealth_browser, tide_loom_home, servers_left_ended
):
    old_server, old_browser = _open(stealth_browser)
    settings = _remove(tide_loom_home)
    tide_loom_home.mkdir(mode=0o700)
    (tide_loom_home / "settings.json").write_bytes(settings)
    created = run_cli("browser", "create", "--type", "stealth", "--name", "shop 2", "--desc", "",
                      "--dynamic-proxy", "us")  # fmt: skip
    assert created.exit_code == 0, created.stdout
    browser_id = created.answer["id"]
    new_server, new_browser = _open(browser_id, besides=old_server)
    lease = (tide_loom_home / "sessions" / f"{SESSION}.json").read_bytes()
    folders = sorted(os.listdir(tide_loom_home / "sessions"))

    _end(old_server, old_browser)

    assert pid_exists(new_server) and pid_exists(new_browser)
    assert (tide_loom_home / "sessions" / f"{SESSION}.json").read_bytes() == lease
    assert sorted(os.listdir(tide_loom_home / "sessions")) == folders
    assert listed_state(browser_id) == ("running", SESSION)
    refused = run_console_script("browser", "delete", browser_id)
    assert refused.exit_code == 1, refused.stdout + refused.stderr
    assert refused.answer["error_name"] == "REGISTRY_BROWSER_RUNNING"
    assert pid_exists(new_browser)


@pytest.mark.parametrize("ending", ["stopped", "idle"])
def test_the_server_of_a_removed_root_never_makes_it_again(
    stealth_browser, tide_loom_home, servers_left_ended, ending
):
    idle = {TIDELOOM_SESSION_IDLE_TIMEOUT: "3"} if ending == "idle" else {}
    server, browser = _open(stealth_browser, **idle)
    with holding_launch_lock(SESSION):
        _remove(tide_loom_home)

    if ending == "stopped":
        _end(server, browser)
    else:  # it ends by itself, once idle for its idle timeout
        wait_until(lambda: not pid_exists(server) and not pid_exists(browser),
                   what="the end of the removed root's server and browser")  # fmt: skip

    assert not tide_loom_home.exists()
