"""What sessions leave in the tide-loom root: a session that has ended, however it ended, leaves
no folder of its own, and a private run none of its files (its runtime record's lock, the
kernel's start lock, the kernel's log), so a root used for many sessions does not grow with
them. A session's log keeps its recent runs only."""

from __future__ import annotations

import json
import os
import re
import signal
from pathlib import Path

import pytest
from support.command_line import run_cli
from support.polling import wait_until
from support.sessions import kill_server, servers_of
from tide_loom_cli.conf.env import TIDELOOM_SESSION_IDLE_TIMEOUT
from tide_loom_cli.session.layout import read_server_info
from tide_loom_cli.session.paths import session_paths
from tide_loom_kernel.infrastructure.runtime.process_util import pid_exists

from .session_commands import open_in

# What one session or one private run would leave, under the root.
OF_A_RUN = re.compile(
    r"^(sessions/[0-9a-f]{16}/|daemon/runtimes/.*\.lock$|kernel/runtime/records/.*\.start\.lock$"
    r"|kernel/logs/kernel-)"
)


@pytest.fixture
def private_browser(product_server, tide_loom_home) -> str:
    tide_loom_home.mkdir(parents=True, exist_ok=True)
    settings = {"api_key": "account-key-1", "server_url": product_server.base_url}
    (tide_loom_home / "settings.json").write_text(json.dumps(settings))
    created = run_cli("browser", "create", "--type", "stealth", "--name", "incognito", "--desc",
                      "", "--dynamic-proxy", "us", "--private", "true")  # fmt: skip
    assert created.exit_code == 0, created.stdout
    return created.answer["id"]


def files_under(root: Path) -> set[str]:
    return {
        str(Path(top, name).relative_to(root)) for top, _, names in os.walk(root) for name in names
    }


def _closed(session: str) -> None:
    assert run_cli("session", "close", session).exit_code == 0


def _signalled(session: str) -> None:
    pid = read_server_info(session_paths(session)).pid
    os.kill(pid, signal.SIGTERM)
    wait_until(lambda: not pid_exists(pid), timeout=60)


def _idle(session: str) -> None:
    # Its server may be gone already, its info with it: no server of the session is left.
    paths = session_paths(session)
    wait_until(lambda: servers_of(session) == [] and not paths.info.exists(), timeout=60)


ENDS = {"closed": _closed, "signalled": _signalled, "idle": _idle}


@pytest.mark.parametrize("end", ENDS)
def test_ended_sessions_and_private_runs_leave_nothing_of_their_own(
    end, portal, private_browser, sessions, tide_loom_home, monkeypatch
):
    if end == "idle":
        monkeypatch.setenv(TIDELOOM_SESSION_IDLE_TIMEOUT, "1")
    left = []
    for session in ("s0", "s1", "s2", "s3"):
        sessions.used.add(session)
        opened = open_in(session, private_browser)
        assert opened.exit_code == 0, opened.stdout
        ENDS[end](session)
        left.append(files_under(tide_loom_home))

    assert sorted(filter(OF_A_RUN.match, left[0])) == []
    # A log that every run of the browser writes keeps the run before as `.1` from the second
    # run on; after that nothing grows.
    assert {Path(name).suffix for name in left[1] - left[0]} <= {".1"}
    assert left[-1] == left[1]


def test_a_sessions_log_keeps_its_recent_runs_only(portal, private_browser, sessions):
    """Servers that could not clean up (killed) leave the log to the next server of the name."""
    sessions.used.add("work")
    for _ in range(3):
        assert open_in("work", private_browser).exit_code == 0
        kill_server("work")

    paths = session_paths("work")
    logs = sorted(paths.directory.glob("server.log*"))
    assert [p.name for p in logs] == ["server.log", "server.log.1"]
    # Each holds one run: the last one, and the one before it.
    assert [p.read_text().count("Session server listening") for p in logs] == [1, 1]
