"""A session server's life as `tide-loom --session NAME browser open` meets it: names that no
session can carry, names that look like options, and a server killed under its browser."""

from __future__ import annotations

import contextlib
import os
import signal
import subprocess
import sys

import pytest
from support.command_line import run_cli
from support.polling import wait_until
from support.processes import alive_descendants
from support.sessions import kill_server
from tide_loom_cli.command_daemon.paths import runtime_records_dir
from tide_loom_cli.command_daemon.session import state_store
from tide_loom_cli.command_daemon.session.registry import SessionRegistry
from tide_loom_cli.session.launcher import session_server_running
from tide_loom_kernel.infrastructure.runtime.process_util import pid_exists

from .session_commands import listed_state, open_in


def _a_finished_pid() -> int:
    finished = subprocess.Popen(["true"])
    finished.wait()
    return finished.pid


@pytest.mark.parametrize("name", ["../x", "a/b", ".."])
def test_a_refused_session_name_starts_and_records_nothing(name, portal, stealth_browser, sessions):
    sessions.used.update({name, "work"})

    refused = open_in(name, stealth_browser)

    assert refused.exit_code == 1
    assert refused.answer["error"].startswith(f"Session name {name!r} cannot be used")
    assert refused.answer["error_name"] == "REGISTRY_INVALID_PARAM"
    assert alive_descendants(os.getpid()) == []
    assert not session_server_running(name)
    assert SessionRegistry().session_opens(name) == []
    assert not list(runtime_records_dir().glob("*.json"))
    assert listed_state(stealth_browser) == ("stopped", None)
    # Nothing holds the browser: another session opens it.
    opened = open_in("work", stealth_browser)
    assert opened.exit_code == 0, opened.stdout
    assert listed_state(stealth_browser) == ("running", "work")


@pytest.mark.parametrize("name", ["-x", "--session", ".x"])
def test_names_like_options_or_hidden_files_are_plain_session_names(
    name, portal, stealth_browser, sessions
):
    sessions.used.add(name)

    opened = open_in(name, stealth_browser)

    assert opened.exit_code == 0, opened.stdout
    assert opened.answer["session_name"] == name
    assert pid_exists(opened.answer["browser_pid"])
    assert listed_state(stealth_browser) == ("running", name)
    refused = run_cli("browser", "delete", stealth_browser)
    assert (refused.exit_code, refused.answer["error_name"]) == (1, "REGISTRY_BROWSER_RUNNING")


def test_a_killed_session_server_takes_its_browser_along(portal, stealth_browser, sessions):
    sessions.used.add("one")
    opened = open_in("one", stealth_browser).answer

    kill_server("one")

    wait_until(
        lambda: not pid_exists(opened["browser_pid"]) and not pid_exists(opened["gateway_pid"])
    )


@pytest.mark.parametrize("session", ["one", "two"])
def test_an_open_after_a_killed_session_server_starts_afresh(
    session, portal, stealth_browser, sessions, product_server
):
    sessions.used.update({"one", session})
    first = open_in("one", stealth_browser).answer
    kill_server("one")

    again = open_in(session, stealth_browser)

    assert again.exit_code == 0, again.stdout
    assert (again.answer["session_name"], again.answer["reused"]) == (session, False)
    assert not pid_exists(first["browser_pid"]) and not pid_exists(first["gateway_pid"])
    assert pid_exists(again.answer["browser_pid"])
    # The dead server's proxy session is closed; only the new browser's is open.
    assert len(product_server.open_sessions()) == 1
    assert listed_state(stealth_browser) == ("running", session)


def test_an_open_ends_what_a_gone_owner_left_running(portal, stealth_browser, sessions):
    """A runtime record whose server is gone while its browser still runs (a server that could
    not tie its children to itself): the next open ends the leftovers and starts afresh."""
    sessions.used.update({"one", "two"})
    first = open_in("one", stealth_browser).answer
    state_store.update_browser_runtime_record(
        first["browser_key"],
        lambda record: record.model_copy(update={"server_pid": _a_finished_pid()}),
    )

    again = open_in("two", stealth_browser)

    assert again.exit_code == 0, again.stdout
    assert not pid_exists(first["browser_pid"]) and not pid_exists(first["gateway_pid"])
    assert pid_exists(again.answer["browser_pid"])


_TYING_LAUNCHER = """
import asyncio, os, sys, threading
from pathlib import Path
from tide_loom_kernel.infrastructure.runtime.processes import (
    end_children_with_this_process, spawn_logged,
)

end_children_with_this_process()
log, kept = Path(sys.argv[1]), []

async def spawn():
    process = await spawn_logged(["sleep", "60"], log_file=log)
    kept.append(process)  # an unreferenced handle's transport would kill it
    return process.pid

def from_a_worker():
    loop = asyncio.new_event_loop()
    kept.append(loop)
    print(loop.run_until_complete(spawn()), flush=True)

worker = threading.Thread(target=from_a_worker)
worker.start()
worker.join()  # the thread that spawned it is gone now
loop = asyncio.new_event_loop()
print(loop.run_until_complete(spawn()), flush=True)
sys.stdin.read()
"""


def test_only_what_the_main_thread_spawns_ends_with_the_spawning_process(tmp_path):
    """The parent-death tie follows the spawning thread: launches from worker threads (whose end
    would kill their children early) are left untied."""
    launcher = subprocess.Popen(
        [sys.executable, "-c", _TYING_LAUNCHER, str(tmp_path / "spawned.log")],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    spawned: list[int] = []
    try:
        spawned += [int(launcher.stdout.readline()), int(launcher.stdout.readline())]
        from_worker, from_main = spawned
        assert pid_exists(from_worker) and pid_exists(from_main)

        launcher.kill()
        launcher.wait()

        wait_until(lambda: not pid_exists(from_main))
        assert pid_exists(from_worker)
    finally:
        launcher.kill()
        launcher.wait()
        launcher.stdin.close()
        launcher.stdout.close()
        for pid in spawned:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
