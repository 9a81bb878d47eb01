"""`tide-loom --session NAME browser open` ended by a signal while the open runs: SIGTERM (what a
supervisor or `kill` sends) is taken as SIGINT (Ctrl-C): the open is cancelled and cleans up, so
the session registry keeps no pending open, and the command then ends by that signal."""

from __future__ import annotations

import signal
import subprocess

import pytest
from support.command_line import as_typed_at_a_terminal, console_script
from support.polling import wait_until
from tide_loom_cli.command_daemon.session.registry import SessionRegistry
from tide_loom_kernel.standin.server import Answer

URL = "https://example.org/"


def open_state(browser_key: str) -> str | None:
    row = SessionRegistry().get_open(browser_key)
    return None if row is None else row.state


@pytest.mark.parametrize(
    ("signum", "exit_code"), [(signal.SIGINT, 130), (signal.SIGTERM, -signal.SIGTERM)]
)
def test_an_open_ended_by_a_signal_leaves_no_pending_mark(
    signum, exit_code, stealth_browser, sessions, product_server
):
    sessions.used.add("work")
    product_server.set_answer("start_config", Answer.hang())  # the open waits in the server
    key = f"stealth:{stealth_browser}"
    command = subprocess.Popen(
        as_typed_at_a_terminal(
            console_script(), "--session", "work", "browser", "open", stealth_browser, URL
        ),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )  # fmt: skip
    try:
        wait_until(
            lambda: open_state(key) == "pending" and product_server.start_config_requests(),
            timeout=60,
        )
        command.send_signal(signum)
        stdout, stderr = command.communicate(timeout=60)
    finally:
        if command.poll() is None:
            command.kill()
            command.communicate()

    assert command.returncode == exit_code, (stdout + stderr).decode(errors="replace")
    assert open_state(key) == "failed"
