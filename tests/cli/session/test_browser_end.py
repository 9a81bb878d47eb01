"""A session's end ends its browser as a real browser needs: asked to close over DevTools (so it
saves its profile), then SIGTERM, then SIGKILL, with every process it started. Run through the
console script, the session ending once idle, with a stand-in browser that starts children of
its own and with a real Chromium as the browser."""

from __future__ import annotations

import contextlib
import json
import os
import signal
import sqlite3
import subprocess
import time
from pathlib import Path

import pytest
from support.command_line import console_script, run_cli
from support.console_script import run_console_script
from support.polling import wait_until
from support.processes import kill_session, session_members
from support.real_chromium import CHROMIUM_ARGS, chromium_program, devtools
from support.sessions import holding_launch_lock, kill_servers_of, servers_of
from tide_loom_cli.conf.env import TIDELOOM_SESSION_IDLE_TIMEOUT
from tide_loom_cli.session.paths import session_paths
from tide_loom_cli.session.server.end_waits import END_WAIT_ENV
from tide_loom_kernel.infrastructure.runtime.process_util import pid_exists

from .session_commands import URL

SESSION = "ends"
# The server's waits at each step of its browser's end: short, where no browser needs the time
# to save what it holds (the stand-in's).
SHORT_END_WAIT = {END_WAIT_ENV: "0.5"}


@pytest.fixture
def browser_sessions():
    """The sessions of the browsers the test's opens started; what is left of them, and of the
    session's server, is killed at the end."""
    started: list[int] = []
    yield started
    kill_servers_of(SESSION)
    for session_id in started:
        kill_session(session_id)


def _open(browser_id: str, sessions: list[int], idle: int | None, **env: str) -> dict:
    """Open the browser in the session, which ends once idle for ``idle`` seconds (none: when
    it is closed)."""
    if idle is not None:
        env[TIDELOOM_SESSION_IDLE_TIMEOUT] = str(idle)
    opened = run_console_script("--session", SESSION, "browser", "open", browser_id, URL, env=env)
    assert opened.exit_code == 0, opened.stdout + opened.stderr
    answer = opened.answer
    sessions.append(answer["browser_pid"])
    return answer


def _session_ended(browser_pid: int) -> bool:
    return servers_of(SESSION) == [] and not pid_exists(browser_pid)


@pytest.mark.parametrize("ending", ["idle", "close", "SIGTERM", "another browser"])
def test_a_session_end_ends_every_process_the_browser_started(
    stealth_browser, product_server, browser_sessions, ending
):
    idle = 10 if ending == "idle" else None
    answer = _open(
        stealth_browser, browser_sessions, idle, TIDE_LOOM_STANDIN_KERNEL_MODE="tree",
        **SHORT_END_WAIT,
    )  # fmt: skip
    browser = answer["browser_pid"]
    # The browser, its two children and a grandchild; one child ignores SIGTERM. Seen before
    # the session can end by itself, however long they take to start.
    with holding_launch_lock(SESSION):
        wait_until(lambda: len(session_members(browser)) == 4)

    if ending == "close":
        closed = run_console_script("session", "close", SESSION)
        assert closed.exit_code == 0, closed.stdout + closed.stderr
        assert closed.answer == {"session_name": SESSION, "closed": True}
    elif ending == "SIGTERM":
        [server] = servers_of(SESSION)
        os.kill(server, signal.SIGTERM)
    elif ending == "another browser":  # the session's one browser makes way for it
        created = run_cli("browser", "create", "--type", "stealth", "--name", "other",
                          "--desc", "", "--dynamic-proxy", "us")  # fmt: skip
        assert created.exit_code == 0, created.stdout
        _open(created.answer["id"], browser_sessions, None)
    if ending == "another browser":
        wait_until(lambda: not pid_exists(browser), timeout=60)
    else:
        wait_until(lambda: _session_ended(browser), timeout=60)
        assert not session_paths(SESSION).info.exists()

    wait_until(
        lambda: session_members(browser) == [], timeout=30, what="the browser's processes ended"
    )


@pytest.mark.parametrize("ending", ["close", "SIGTERM"])
def test_a_session_end_while_its_browser_starts_leaves_nothing_of_it(
    stealth_browser, product_server, browser_sessions, tmp_path, ending
):
    # A browser that starts children and never serves DevTools: the start waits for it.
    browser_program = tmp_path / "slow-browser"
    browser_program.write_text("#!/bin/sh\nsleep 3600 &\nsleep 3600 &\nwait\n")
    browser_program.chmod(0o700)
    env = {**os.environ, "TIDE_LOOM_STANDIN_KERNEL_MODE": "exec",
           "TIDE_LOOM_STANDIN_KERNEL_EXEC": str(browser_program)}  # fmt: skip
    opener = subprocess.Popen(
        [str(console_script()), "--session", SESSION, "browser", "open", stealth_browser, URL],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )  # fmt: skip
    stack = contextlib.ExitStack()
    try:
        wait_until(lambda: len(_leaders_naming(browser_program)) == 1, timeout=60)
        [browser] = _leaders_naming(browser_program)
        browser_sessions.append(browser)
        wait_until(lambda: len(session_members(browser)) == 3, what="the browser's children")
        # Read through a descriptor held from now on: the log goes with the ended session.
        log = stack.enter_context(session_paths(SESSION).log.open())

        if ending == "close":
            closed = run_console_script("session", "close", SESSION)
            assert closed.answer == {"session_name": SESSION, "closed": True}, closed.stderr
        else:
            [server] = servers_of(SESSION)
            os.kill(server, signal.SIGTERM)

        wait_until(
            lambda: session_members(browser) == [], timeout=30, what="the browser's processes ended"
        )
        # The open is told that the session was closed: it does not start the session anew.
        stdout, _ = opener.communicate(timeout=60)
        assert json.loads(stdout)["error_name"] == "SESSION_NOT_FOUND"
        wait_until(lambda: servers_of(SESSION) == [], what="the closed session's server ended")
        assert not session_paths(SESSION).info.exists()
        assert " ERROR " not in log.read()  # a close is no fault
    finally:
        stack.close()
        if opener.poll() is None:
            opener.kill()
        opener.communicate(timeout=30)
        browser_sessions.extend(_processes_naming(browser_program))


@pytest.fixture
def chromium() -> str:
    return chromium_program()


@pytest.mark.parametrize("ending", ["idle", "close", "close of a hung server"])
def test_a_real_browser_keeps_its_cookies_and_leaves_nothing_running_at_its_end(
    stealth_browser, product_server, browser_sessions, tide_loom_home, chromium, ending
):
    answer = _open(
        stealth_browser, browser_sessions, 30 if ending == "idle" else None,
        TIDE_LOOM_STANDIN_KERNEL_MODE="exec", TIDE_LOOM_STANDIN_KERNEL_EXEC=chromium,
        TIDE_LOOM_STANDIN_KERNEL_EXEC_ARGS=CHROMIUM_ARGS,
    )  # fmt: skip
    browser = answer["browser_pid"]
    # The cookie set before the session can end by itself, however loaded the machine.
    with holding_launch_lock(SESSION):
        assert "Chrome/" in _product(answer["cdp_port"])
        cookie = {"name": "kept", "value": "1", "domain": "example.org", "path": "/",
                  "expires": time.time() + 86400}  # fmt: skip
        devtools(answer["cdp_port"], "Storage.setCookies", {"cookies": [cookie]})
        profile = _profile_of(browser)

    if ending != "idle":
        if ending == "close of a hung server":
            [server] = servers_of(SESSION)
            os.kill(server, signal.SIGSTOP)
        closed = run_console_script("session", "close", SESSION)
        assert closed.answer == {"session_name": SESSION, "closed": True}, closed.stderr
    wait_until(lambda: _session_ended(browser), timeout=120)

    wait_until(lambda: session_members(browser) == [], timeout=30)
    assert _processes_naming(profile) == []
    assert ("example.org", "kept") in _cookies(profile)


def _product(port: int) -> str:
    return devtools(port, "Browser.getVersion")["product"]


def _profile_of(pid: int) -> Path:
    argv = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
    [folder] = [a.split(b"=", 1)[1] for a in argv if a.startswith(b"--user-data-dir=")]
    return Path(os.fsdecode(folder))


def _processes_naming(profile: Path) -> list[int]:
    """Live processes whose command line names the profile folder: Chromium's own."""
    wanted = os.fsencode(profile)
    found = []
    for entry in os.scandir("/proc"):
        try:
            if entry.name.isdigit() and wanted in Path(entry.path, "cmdline").read_bytes():
                stat = Path(entry.path, "stat").read_bytes().rpartition(b")")[2].split()
                if stat[0] != b"Z":
                    found.append(int(entry.name))
        except OSError:
            continue
    return found


def _leaders_naming(program: Path) -> list[int]:
    """Those that lead their own session: the browser, not a child it forked that has yet to
    run its own program (and names the browser's until then)."""
    return [pid for pid in _processes_naming(program) if pid in session_members(pid)]


def _cookies(profile: Path) -> list[tuple[str, str]]:
    database = profile / "Default" / "Cookies"
    with sqlite3.connect(f"file:{database}?mode=ro", uri=True) as connection:
        return connection.execute("SELECT host_key, name FROM cookies").fetchall()
