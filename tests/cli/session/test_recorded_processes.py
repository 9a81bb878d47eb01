"""Pids that the session files record are ours only while they run the process recorded: after a
session server is killed, its pid may be taken by any process of the user (another root's
session server, a command that merely names the browser). An open, a stop and `browser list`
leave such processes alone and see the session as ended.

A reused pid is stood in for by writing the pid of a live process that is not ours where the
killed process's pid was, its recorded start time kept."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest
from support.polling import wait_until
from support.processes import started_processes
from support.sessions import kill_server, servers_of
from tide_loom_cli.browser_liveness.leases import sessions_dir
from tide_loom_cli.command_daemon.session import state_store
from tide_loom_cli.command_daemon.session.queries import runtime_server_stopped
from tide_loom_cli.session.launcher import session_server_running
from tide_loom_cli.session.layout import read_server_info, write_server_info
from tide_loom_cli.session.paths import session_paths
from tide_loom_cli.session.server.faults import FAULTS_ENV
from tide_loom_cli.session.server_process import server_argv
from tide_loom_kernel.infrastructure.runtime.process_util import (
    pid_exists,
    process_start_time,
    runs_arguments,
)

from .session_commands import URL, listed_state, open_in


def renumber_server(session: str, pid: int) -> None:
    """The session's files now name ``pid`` where its killed server's pid stood."""
    paths = session_paths(session)
    info = read_server_info(paths)
    write_server_info(paths, info.model_copy(update={"pid": pid}))
    lease = sessions_dir() / f"{session}.json"
    if lease.exists():
        lease.write_text(json.dumps(json.loads(lease.read_text()) | {"pid": pid}))
    if info.browser_key:
        state_store.update_browser_runtime_record(
            info.browser_key, lambda record: record.model_copy(update={"server_pid": pid})
        )


@pytest.fixture
def other_root(tmp_path, monkeypatch):
    """Another tide-loom root (another user's HOME on this machine) with a running server of a
    session named "work", started as its launcher starts one; yields (its pid, its paths)."""
    root = tmp_path / "other-home"
    env = {**os.environ, "TIDE_LOOM_HOME": str(root)}
    env.pop(FAULTS_ENV, None)
    with monkeypatch.context() as patch:
        patch.setenv("TIDE_LOOM_HOME", str(root))
        paths = session_paths("work")
    with started_processes() as started:
        server = subprocess.Popen(server_argv("work"), env=env, stderr=subprocess.DEVNULL)
        started.append(server)
        wait_until(lambda: paths.info.exists(), timeout=30)
        yield server.pid, paths
        server.terminate()  # a clean stop removes its socket from the shared socket folder
        server.wait(timeout=30)


def test_an_open_leaves_alone_another_roots_server_that_took_the_pid_of_a_killed_one(
    portal, stealth_browser, sessions, other_root
):
    other_pid, other_paths = other_root
    sessions.used.add("work")
    assert open_in("work", stealth_browser).exit_code == 0
    kill_server("work")
    renumber_server("work", other_pid)
    assert runs_arguments(other_pid, server_argv("work")[1:])  # as our server's would

    again = open_in("work", stealth_browser)

    assert again.exit_code == 0, again.stdout
    other_info = read_server_info(other_paths)
    assert pid_exists(other_pid) and Path(other_info.socket).is_socket()
    assert read_server_info(session_paths("work")).pid not in (other_pid, None)


def test_a_gone_servers_leftovers_are_ended_only_while_they_are_the_recorded_processes(
    portal, stealth_browser, sessions
):
    """The browser's and gateway's pids now run a user's own commands that name the browser id,
    as a whole argument and inside a longer one."""
    sessions.used.update({"one", "two"})
    first = open_in("one", stealth_browser).answer
    kill_server("one", first["browser_pid"], first["gateway_pid"])
    naming = (
        ["tide-loom", "--session", "one", "browser", "open", stealth_browser, URL],
        ["--log-name", f"{stealth_browser}0"],
    )
    with started_processes() as strangers:
        for words in naming:
            code = "import sys, time; time.sleep(600)"
            strangers.append(subprocess.Popen([sys.executable, "-c", code, *words]))
        wait_until(
            lambda: all(
                runs_arguments(p.pid, words) for p, words in zip(strangers, naming, strict=True)
            ),
            timeout=30,
        )
        state_store.update_browser_runtime_record(
            first["browser_key"],
            lambda record: record.model_copy(
                update={"browser_pid": strangers[0].pid, "gateway_pid": strangers[1].pid}
            ),
        )

        again = open_in("two", stealth_browser)

        assert again.exit_code == 0, again.stdout
        assert [p.poll() for p in strangers] == [None, None]


def test_a_killed_servers_pid_taken_by_another_process_holds_no_browser(
    portal, stealth_browser, sessions
):
    sessions.used.update({"one", "two"})
    opened = open_in("one", stealth_browser).answer
    kill_server("one", opened["browser_pid"])
    with started_processes() as started:
        # Started after the server died, as a process that takes its pid would be.
        started.append(subprocess.Popen(["sleep", "600"]))
        renumber_server("one", started[0].pid)

        assert listed_state(stealth_browser) == ("stopped", None)
        assert not session_server_running("one")
        record = state_store.load_browser_runtime_record(opened["browser_key"])
        assert runtime_server_stopped(record)
        again = open_in("two", stealth_browser)
        assert again.exit_code == 0, again.stdout
        assert listed_state(stealth_browser) == ("running", "two")
        assert started[0].poll() is None


@pytest.mark.parametrize(
    ("words", "found"),
    [
        (["br-0001"], True),
        (["--log-name", "br-0001"], True),
        (["br-000"], False),
        (["--log-name=br-0001"], False),
        (["br-0001", "--log-name"], False),
    ],
)
def test_command_lines_match_whole_arguments_only(words, found):
    code = "import sys; sys.stdin.read()"
    with started_processes() as started:
        process = subprocess.Popen(
            [sys.executable, "-c", code, "--log-name", "br-0001", "x"], stdin=subprocess.PIPE
        )
        started.append(process)
        wait_until(lambda: runs_arguments(process.pid, ["x"]), timeout=30)
        assert runs_arguments(process.pid, words) is found


def as_an_earlier_boot_left_them(session: str, process: subprocess.Popen) -> None:
    """The session's files as the boot before this one left them, their server's and browser's
    pid and start time now those of ``process``: after a reboot, a pid may start again at the
    same tick."""
    paths = session_paths(session)
    started = process_start_time(process.pid)
    earlier = {"boot_id": "an-earlier-boot"}
    info = read_server_info(paths)
    write_server_info(
        paths, info.model_copy(update={"pid": process.pid, "process_started": started} | earlier)
    )
    lease = sessions_dir() / f"{session}.json"
    lease.write_text(
        json.dumps(json.loads(lease.read_text()) | {"pid": process.pid, "started": started}
                   | earlier)
    )  # fmt: skip
    state_store.update_browser_runtime_record(
        info.browser_key,
        lambda record: record.model_copy(
            update={"server_pid": process.pid, "server_started": started,
                    "browser_pid": process.pid, "browser_started": started} | earlier
        ),
    )  # fmt: skip


def test_files_of_an_earlier_boot_name_no_process(portal, stealth_browser, sessions):
    """A process of this boot with the recorded pid and start time, running a session server's
    command line as the recorded one did: neither counted nor ended, nor does it hold the
    browser."""
    sessions.used.add("s1")
    opened = open_in("s1", stealth_browser).answer
    kill_server("s1", opened["browser_pid"], opened["gateway_pid"])
    code = "import sys; sys.stdin.read()"
    with started_processes() as started:
        process = subprocess.Popen([sys.executable, "-c", code, *server_argv("s1")[1:]],
                                   stdin=subprocess.PIPE)  # fmt: skip
        started.append(process)
        wait_until(lambda: runs_arguments(process.pid, server_argv("s1")[1:]), timeout=30)
        as_an_earlier_boot_left_them("s1", process)

        assert listed_state(stealth_browser) == ("stopped", None)
        assert not session_server_running("s1")
        again = open_in("s1", stealth_browser)

        assert again.exit_code == 0, again.stdout
        assert listed_state(stealth_browser) == ("running", "s1")
        assert process.poll() is None


def test_an_open_held_by_another_server_of_its_own_session_says_how_to_end_it(
    portal, stealth_browser, sessions
):
    """The session's server lost its server.json, so the next open started a second server of
    the session beside it: the refusal names the first server, and ending it frees the browser.
    """
    sessions.used.add("s1")
    assert open_in("s1", stealth_browser).exit_code == 0
    first = read_server_info(session_paths("s1"))
    session_paths("s1").info.unlink()

    refused = open_in("s1", stealth_browser)

    assert refused.exit_code == 1, refused.stdout
    assert refused.answer["error_name"] == "REGISTRY_BROWSER_RUNNING", refused.answer
    assert refused.answer["error"] == (
        f'Browser "{stealth_browser}" is held by another server of session "s1" (process '
        f'{first.pid}), which still runs. End that server ("kill {first.pid}": it closes its '
        "browser first), then open it again."
    )
    os.kill(first.pid, signal.SIGTERM)
    wait_until(lambda: not pid_exists(first.pid), timeout=30)
    again = open_in("s1", stealth_browser)
    assert again.exit_code == 0, again.stdout
    assert listed_state(stealth_browser) == ("running", "s1")
    assert servers_of("s1") == [read_server_info(session_paths("s1")).pid]
