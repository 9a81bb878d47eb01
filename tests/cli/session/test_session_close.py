"""`tide-loom session close NAME` ends a session a user cannot otherwise end (a browser without an
idle timeout), and the refusals of a browser held by a session name it."""

from __future__ import annotations

import os
import signal

import pytest
from support.console_script import run_console_script
from support.polling import wait_until
from support.sessions import kill_servers_of, servers_of
from tide_loom_cli.session.paths import session_paths
from tide_loom_kernel.infrastructure.runtime.process_util import pid_exists

from .session_commands import URL

SESSION = "long work"  # a name a shell must quote


@pytest.fixture
def servers_left_ended():
    yield
    kill_servers_of(SESSION)


def test_a_session_without_an_idle_timeout_is_closed_by_name(
    stealth_browser, product_server, servers_left_ended
):
    opened = run_console_script("--session", SESSION, "browser", "open", stealth_browser, URL)
    assert opened.exit_code == 0, opened.stdout + opened.stderr
    browser, gateway = opened.answer["browser_pid"], opened.answer["gateway_pid"]

    refused = run_console_script("browser", "delete", stealth_browser)
    assert refused.exit_code == 1
    assert refused.answer["error_name"] == "REGISTRY_BROWSER_RUNNING"
    assert refused.answer["error"].endswith(
        "Close that session, then run the command again. To close it: "
        "tide-loom session close 'long work'"
    )

    closed = run_console_script("session", "close", SESSION)

    assert closed.exit_code == 0, closed.stdout + closed.stderr
    assert closed.answer == {"session_name": SESSION, "closed": True}
    assert not pid_exists(browser) and not pid_exists(gateway)
    wait_until(lambda: servers_of(SESSION) == [])
    assert not session_paths(SESSION).info.exists()
    deleted = run_console_script("browser", "delete", stealth_browser)
    assert deleted.exit_code == 0, deleted.stdout + deleted.stderr
    # Closing it again finds nothing running, and says so.
    again = run_console_script("--format", "table", "session", "close", SESSION)
    assert (again.exit_code, again.stdout) == (0, f"session_name: {SESSION}\nclosed: no\n")


def test_a_stopped_server_is_closed_by_its_own_stop(
    stealth_browser, product_server, servers_left_ended
):
    """SIGSTOPped, it does not answer the close; it is then continued after its SIGTERM, and
    stops as a server told to stop does, rather than waiting to be killed."""
    opened = run_console_script("--session", SESSION, "browser", "open", stealth_browser, URL)
    assert opened.exit_code == 0, opened.stdout + opened.stderr
    [server] = servers_of(SESSION)
    os.kill(server, signal.SIGSTOP)

    # Read through a descriptor held from now on: the log goes with the ended session.
    with session_paths(SESSION).log.open() as log_file:
        closed = run_console_script("session", "close", SESSION)

        assert closed.answer == {"session_name": SESSION, "closed": True}, closed.stderr
        assert not pid_exists(opened.answer["browser_pid"]) and servers_of(SESSION) == []
        log = log_file.read()
    assert log.count("Session server stopped") == 1, log


@pytest.mark.parametrize(
    "args, exit_code, shown",
    [
        (["--help"], 0, "session"),
        (["session", "--help"], 0, "close"),
        (["session", "close", "a/b"], 1, "without path separators"),
    ],
)
def test_the_close_command_is_offered_and_checks_the_name(args, exit_code, shown):
    outcome = run_console_script(*args)
    assert outcome.exit_code == exit_code, outcome.stdout + outcome.stderr
    assert shown in outcome.stdout
