"""A session server started ahead of the open that needs it (`browser_server_prestarted`, used
by `tide-loom browser open`): it touches nothing of the session until a launch takes it over,
then serves as a server started at once would; otherwise it ends, however its starter ends."""

from __future__ import annotations

import logging
import os
import subprocess
import sys
import time
from pathlib import Path

from support.command_line import run_cli
from support.processes import alive_descendants
from tide_loom_cli.session.launcher import browser_server_prestarted, session_server_running
from tide_loom_cli.session.layout import read_server_info, session_paths
from tide_loom_kernel.infrastructure.runtime.process_util import pid_exists

URL = "https://example.org/"


def servers_of(session: str) -> list[int]:
    """Live processes running this test root's server of ``session``, started ahead or not."""
    wanted = f"--session={session}".encode()
    home = f"TIDE_LOOM_HOME={os.environ['TIDE_LOOM_HOME']}".encode()
    found = []
    for entry in os.scandir("/proc"):
        try:
            argv = Path(entry.path, "cmdline").read_bytes().split(b"\0")
            environ = Path(entry.path, "environ").read_bytes().split(b"\0")
            state = Path(entry.path, "stat").read_bytes().rpartition(b")")[2][1:2]
        except OSError:
            continue
        if b"tide_loom_cli.session.server" in argv and wanted in argv and home in environ:
            if state != b"Z":
                found.append(int(entry.name))
    return found


def settled(check, timeout: float = 30.0) -> None:
    deadline = time.monotonic() + timeout
    while not check():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.02)


def started_ahead(session: str) -> int:
    """The pid of the session's one server process (a process that has just been started may
    not show its command line for a moment)."""
    settled(lambda: len(servers_of(session)) == 1)
    [pid] = servers_of(session)
    return pid


def session_touched(session: str) -> bool:
    return session_paths(session).directory.exists() or session_server_running(session)


async def test_a_launch_takes_over_the_server_started_ahead(sessions):
    with browser_server_prestarted("work"):
        standby = started_ahead("work")
        assert not session_touched("work")
        client = await sessions.client()
    pid = read_server_info(session_paths("work")).pid
    assert pid == standby and servers_of("work") == [pid]
    ping = await client.send("ping", timeout=5)
    assert ping.data == {"session_name": "work", "pid": pid}
    # Its output goes to the session's log, as a server started at once has it.
    assert "Session server listening" in session_paths("work").log.read_text()


def test_a_server_started_ahead_and_not_launched_ends_with_the_block():
    with browser_server_prestarted("work"):
        started_ahead("work")
    assert servers_of("work") == [] and alive_descendants(os.getpid()) == []
    assert not session_touched("work")


async def test_a_launch_with_another_environment_starts_a_server_of_its_own(sessions):
    with browser_server_prestarted("work"):
        standby = started_ahead("work")
        await sessions.client(server_env={"TIDE_LOOM_ASKED": "1"})
    pid = read_server_info(session_paths("work")).pid
    assert pid != standby and servers_of("work") == [pid]
    assert b"TIDE_LOOM_ASKED=1" in Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")


def test_a_server_started_ahead_ends_when_its_starter_dies_first():
    starter = (
        "import os\n"
        "from tide_loom_cli.session import launcher\n"
        "prestarted = launcher.browser_server_prestarted('work')\n"
        "prestarted.__enter__()\n"
        "print(launcher._standbys['work'].process.pid, flush=True)\n"
        "os._exit(0)  # as a killed command line: no clean-up runs\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", starter], check=True, timeout=60, capture_output=True, text=True
    )
    standby = int(done.stdout)
    settled(lambda: not pid_exists(standby))
    assert not session_touched("work")


async def test_no_server_is_started_ahead_for_a_running_session_or_an_unusable_name(sessions):
    await sessions.client()
    running = alive_descendants(os.getpid())
    for name in ("work", "../x"):
        with browser_server_prestarted(name):
            assert alive_descendants(os.getpid()) == running


def test_a_cold_open_is_served_by_the_server_started_ahead(
    portal, stealth_browser, sessions, caplog
):
    sessions.used.add("work")
    caplog.set_level(logging.DEBUG, logger="tide_loom_cli.session.launcher")

    opened = run_cli("--session", "work", "browser", "open", stealth_browser, URL)

    assert opened.exit_code == 0, opened.stdout
    [start] = [r.perf_fields for r in caplog.records if r.perf_step == "session_server_start"]
    assert start["started_ahead"] is True
    assert start["server_pid"] == read_server_info(session_paths("work")).pid


def test_an_open_refused_before_its_launch_leaves_no_server_started_ahead(stealth_browser):
    refused = run_cli("--session", "work", "browser", "open", "no-such-browser", URL)

    assert refused.exit_code == 1
    assert alive_descendants(os.getpid()) == [] and not session_touched("work")
