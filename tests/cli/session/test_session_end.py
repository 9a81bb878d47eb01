"""How a session ends without being stopped: its server ends once no request has come for its
idle timeout (the open's, set through the session idle-timeout variable), stopping its browser
as a stop does; a server without a browser ends after a default when it was given none."""

from __future__ import annotations

import asyncio
import json
import os
import signal

import pytest
from support.command_line import run_cli
from support.console_script import run_console_script
from support.polling import wait_until
from support.processes import unreaped
from support.sessions import kill_servers_of, servers_of
from tide_loom_cli.command_daemon.session import state_store
from tide_loom_cli.command_daemon.session.registry import SessionRegistry
from tide_loom_cli.conf.env import TIDELOOM_SESSION_IDLE_TIMEOUT
from tide_loom_cli.session.paths import session_paths
from tide_loom_cli.session.server.server import SessionServer
from tide_loom_kernel.infrastructure.runtime.process_util import pid_exists

from .session_commands import URL, listed_state, open_in


@pytest.fixture
def chrome_browser(tide_loom_home) -> str:
    created = run_cli("browser", "create", "--type", "chrome", "--name", "c", "--desc", "")
    assert created.exit_code == 0, created.stdout
    return created.answer["id"]


@pytest.fixture
def servers_left_ended():
    """Session servers the console script started are no children of the test's: any of
    "s2" still running at the end is killed here."""
    yield
    kill_servers_of("s2")


def test_a_server_whose_first_open_was_refused_ends(chrome_browser, servers_left_ended):
    refused = run_console_script(
        "--session", "s2", "browser", "open", chrome_browser, URL,
        env={TIDELOOM_SESSION_IDLE_TIMEOUT: "1"},
    )  # fmt: skip

    assert refused.exit_code == 1, refused.stderr
    assert json.loads(refused.stdout)["error_name"] == "COMMAND_UNSUPPORTED"
    wait_until(lambda: servers_of("s2") == [] and not session_paths("s2").info.exists(), timeout=60)


def test_a_server_ends_its_browser_and_itself_once_idle_for_the_timeout_it_was_given(
    portal, stealth_browser, sessions, product_server, monkeypatch
):
    sessions.used.add("work")
    monkeypatch.setenv(TIDELOOM_SESSION_IDLE_TIMEOUT, "1")
    opened = open_in("work", stealth_browser)
    assert opened.exit_code == 0, opened.stdout
    answer = opened.answer
    server_pid = SessionRegistry().get_open(answer["browser_key"]).status["server_pid"]
    processes = (server_pid, answer["browser_pid"], answer["gateway_pid"])

    wait_until(lambda: not any(pid_exists(pid) for pid in processes), timeout=60)

    assert not session_paths("work").info.exists()
    assert state_store.load_browser_runtime_record(answer["browser_key"]) is None
    assert SessionRegistry().get_open(answer["browser_key"]).state == "stopped"
    assert listed_state(stealth_browser) == ("stopped", None)
    assert product_server.open_sessions() == []  # its proxy session closed, as a stop does
    # Its process, started ahead and adopted by the launch, is reaped once the sessions are
    # stopped, as the end of every test stops them, though no files are left to stop it by.
    asyncio.run(sessions.stop_all())
    assert not unreaped(server_pid)


async def test_a_server_without_a_browser_or_an_idle_timeout_ends_after_the_default(monkeypatch):
    from tide_loom_cli.session.server import idle

    monkeypatch.setattr(idle, "NO_BROWSER_IDLE_SECONDS", 0.2)
    paths = session_paths("work")

    await asyncio.wait_for(SessionServer(paths).serve(), 30)

    assert not paths.info.exists() and not paths.place_socket().exists()


@pytest.mark.parametrize("signum", [signal.SIGKILL, signal.SIGHUP])
def test_a_server_ended_without_its_own_stop_leaves_no_open_of_its_session_running(
    portal, stealth_browser, sessions, product_server, signum
):
    sessions.used.add("work")
    opened = open_in("work", stealth_browser)
    assert opened.exit_code == 0, opened.stdout
    first_key = opened.answer["browser_key"]
    server_pid = SessionRegistry().get_open(first_key).status["server_pid"]
    os.kill(server_pid, signum)
    wait_until(lambda: not pid_exists(server_pid), timeout=60)
    created = run_cli("browser", "create", "--type", "stealth", "--name", "other", "--desc", "",
                      "--dynamic-proxy", "us")  # fmt: skip
    assert created.exit_code == 0, created.stdout

    # The session's next open finds its server gone and starts another.
    next_open = open_in("work", created.answer["id"])

    assert next_open.exit_code == 0, next_open.stdout
    assert SessionRegistry().get_open(first_key).state == "stopped"
    assert SessionRegistry().get_open(next_open.answer["browser_key"]).state == "running"
