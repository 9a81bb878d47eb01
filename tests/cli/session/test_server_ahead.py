"""A session server started ahead of the open that needs it (by the console script before it
loads the command line, or by `browser_server_prestarted` in `tide-loom browser open`): it
touches nothing of the session until a launch takes it over, then serves as a server started at
once would; otherwise it ends, however its starter ends."""

from __future__ import annotations

import contextlib
import logging
import os
import subprocess
import sys
from pathlib import Path

import pytest
import typer.main
from support.command_line import console_script, run_cli
from support.polling import wait_until
from support.processes import alive_descendants
from support.sessions import servers_of
from tide_loom_cli.app import create_app
from tide_loom_cli.enums import OutputFormat
from tide_loom_cli.session import ahead, launcher
from tide_loom_cli.session.ahead import session_of_open
from tide_loom_cli.session.launcher import browser_server_prestarted, session_server_running
from tide_loom_cli.session.layout import read_server_info
from tide_loom_cli.session.paths import session_paths
from tide_loom_cli.session.standby import start_ahead
from tide_loom_kernel.infrastructure.runtime.process_util import pid_exists

from .session_commands import URL, open_in


def started_ahead(session: str) -> int:
    """The pid of the session's one server process (a process that has just been started may
    not show its command line for a moment)."""
    wait_until(lambda: len(servers_of(session)) == 1, timeout=30)
    [pid] = servers_of(session)
    return pid


def python_output(code: str) -> str:
    """What ``python -c code`` writes, run to its end in a process of its own."""
    done = subprocess.run(
        [sys.executable, "-c", code], check=True, timeout=60, capture_output=True, text=True
    )
    return done.stdout


def session_touched(session: str) -> bool:
    return session_paths(session).directory.exists() or session_server_running(session)


async def test_a_launch_takes_over_the_server_started_ahead(sessions):
    with browser_server_prestarted("work"):
        standby = started_ahead("work")
        assert not session_touched("work")
        client = await sessions.client()
    pid = read_server_info(session_paths("work")).pid
    assert pid == standby and servers_of("work") == [pid]
    ping = await client.send("ping", timeout=30)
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
        "from tide_loom_cli.session import launcher, standby\n"
        "prestarted = launcher.browser_server_prestarted('work')\n"
        "prestarted.__enter__()\n"
        "print(standby._waiting['work'].process.pid, flush=True)\n"
        "os._exit(0)  # as a killed command line: no clean-up runs\n"
    )
    standby = int(python_output(starter))
    wait_until(lambda: not pid_exists(standby), timeout=30)
    assert not session_touched("work")


async def test_no_server_is_started_ahead_for_a_running_session_or_an_unusable_name(sessions):
    await sessions.client()
    running = alive_descendants(os.getpid())
    for name in ("work", "../x"):
        start_ahead(name)  # as the console script does before it can tell
        with browser_server_prestarted(name):
            assert alive_descendants(os.getpid()) == running


def test_a_cold_open_is_served_by_the_server_started_ahead(
    portal, stealth_browser, sessions, caplog
):
    sessions.used.add("work")
    caplog.set_level(logging.DEBUG, logger="tide_loom_cli.session.launcher")

    opened = open_in("work", stealth_browser)

    assert opened.exit_code == 0, opened.stdout
    [start] = [r.perf_fields for r in caplog.records if r.perf_step == "session_server_start"]
    assert start["started_ahead"] is True
    assert start["server_pid"] == read_server_info(session_paths("work")).pid


def test_an_open_refused_before_its_launch_leaves_no_server_started_ahead(stealth_browser):
    refused = open_in("work", "no-such-browser")

    assert refused.exit_code == 1
    assert alive_descendants(os.getpid()) == [] and not session_touched("work")


@pytest.mark.parametrize(
    ("args", "session"),
    [
        (["--session", "work", "browser", "open", "b1"], "work"),
        (["--format=table", "--session=work", "--verbose", "browser", "open", "b1", URL], "work"),
        (["--session", "a", "--no-auto-dialog", "--session", "s", "browser", "open", "b"], "s"),
        (["--session", "work", "browser", "list"], None),
        (["browser", "open", "b1"], None),
        (["--session", "", "browser", "open", "b1"], None),
        (["--session", "work", "browser", "open", "--help"], None),
        (["--session", "work", "--colour", "browser", "open", "b1"], None),
        (["--session"], None),
    ],
    ids=["open", "option forms", "last session", "other command", "no session", "empty session",
         "help", "unknown option", "no value"],
)  # fmt: skip
def test_the_console_script_reads_an_open_in_a_session_as_the_command_line_does(
    args, session, monkeypatch, tide_loom_home
):
    assert session_of_open(args) == session
    if session is not None:
        seen = []

        def prestarted(name):
            seen.append(name)
            return contextlib.nullcontext()

        monkeypatch.setattr(launcher, "browser_server_prestarted", prestarted)
        run_cli(*args)
        assert seen == [session]


def test_the_console_script_starts_a_server_ahead_before_it_loads_the_command_line():
    starter = (
        "import sys\n"
        "from tide_loom_cli.session import ahead, standby\n"
        "with ahead.server_started_ahead_of_open(['--session', 'work', 'browser', 'open', 'b']):\n"
        "    print(standby._waiting['work'].process.pid)\n"
        "    print(sorted({'asyncio', 'pydantic', 'typer'} & set(sys.modules)), flush=True)\n"
    )
    pid, loaded = python_output(starter).splitlines()
    assert loaded == "[]"  # what makes the server's start overlap the command line's own
    assert not pid_exists(int(pid)) and not session_touched("work")


# The console script in a process of its own, counting the servers it starts ahead.
_COUNTING_CONSOLE = """
import sys
from tide_loom_cli.session import standby

started = []
start_standby = standby.start_standby
standby.start_standby = lambda *args: started.append(args) or start_standby(*args)
sys.argv = ["tide-loom", *sys.argv[1:]]
from tide_loom_cli.console import main

try:
    main()
finally:
    print("servers started ahead:", len(started), file=sys.stderr)
"""


@pytest.mark.parametrize(
    ("args", "started"),
    [
        (["--session", "work", "browser", "open", "b1", URL], 1),
        (["--session", "../x", "browser", "open", "b1", URL], 0),
        (["--session", "a/b", "browser", "open", "b1", URL], 0),
        (["--session", ".", "browser", "open", "b1", URL], 0),
        (["--session", "a\nb", "browser", "open", "b1", URL], 0),
        ([b"--session", b"caf\xe9", b"browser", b"open", b"b1", URL.encode()], 0),
        (["--session", "work", "browser", "open"], 0),
        (["--session", "work", "browser", "open", "-h"], 0),
        (["--session", "work", "--format", "yaml", "browser", "open", "b1", URL], 0),
        (["--session", "work", "browser", "open", "b1", URL, "more"], 0),
        (["--session", "work", "browser", "open", "b1", "--private"], 0),
    ],
    ids=["open", "parent", "separator", "dot", "control", "not-utf8", "no browser id", "-h",
         "bad format", "extra argument", "unknown option"],
)  # fmt: skip
def test_a_command_line_the_launch_refuses_starts_no_server_ahead(args, started, tide_loom_home):
    """Each of these is refused (the first because its browser does not exist); only an open
    the command line accepts, in a session it can carry, starts a server ahead."""
    done = subprocess.run(
        [sys.executable, "-c", _COUNTING_CONSOLE, *args], timeout=60, capture_output=True
    )
    assert done.returncode != 0
    assert done.stderr.splitlines()[-1] == f"servers started ahead: {started}".encode()
    assert servers_of("work") == [] and not session_touched("work")


def test_the_console_script_knows_the_open_commands_words():
    """What the console script reads before the command line loads is what the command line
    accepts: the formats, and the open command's flags and arguments."""
    command = typer.main.get_command(create_app()).commands["browser"].commands["open"]
    options = [p for p in command.params if p.param_type_name == "option"]
    arguments = [p for p in command.params if p.param_type_name == "argument"]
    assert {name for option in options for name in option.opts} == set(ahead._OPEN_FLAGS)
    assert [argument.required for argument in arguments] == [True, False]
    assert ahead._OPEN_ARGUMENTS == (1, 2)
    assert {member.value for member in OutputFormat} == ahead._FORMATS


def test_a_cold_open_through_the_console_script_is_served_by_the_server_started_ahead(
    stealth_browser, sessions
):
    sessions.used.add("work")
    opened = subprocess.run(
        [console_script(), "--verbose", "--session", "work", "browser", "open", stealth_browser,
         URL],
        timeout=120, capture_output=True, text=True,
    )  # fmt: skip
    assert opened.returncode == 0, opened.stdout
    assert "'started_ahead': True" in opened.stderr
    assert servers_of("work") == [read_server_info(session_paths("work")).pid]
