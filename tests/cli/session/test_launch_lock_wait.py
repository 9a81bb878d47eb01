"""An open stopped (as by Ctrl-Z) while it holds its session's launch lock: another open of that
session, and `session close`, wait no longer than a server's start and stop take, then say in
one line which session is busy and which process holds it; once that process goes on, the
session is served again."""

from __future__ import annotations

import contextlib
import os
import signal
import subprocess

import pytest
from support.command_line import console_script
from support.console_script import run_console_script
from support.lock_holders import held_elsewhere
from support.polling import wait_until
from support.sessions import kill_servers_of
from tide_loom_cli.session.layout import read_server_info
from tide_loom_cli.session.paths import session_paths

from .session_commands import URL

# Loaded by the console script's interpreter before the command: the launch lock's wait is
# shortened (its real bound is a server's start plus its stop).
SHORT_WAIT = """
import tide_loom_cli.session.launcher as launcher

launcher.LAUNCH_LOCK_WAIT = 0.5
"""


@pytest.fixture
async def session_work(sessions):
    await sessions.client("work")
    return read_server_info(session_paths("work"))


@pytest.fixture
def stopped_launch(stealth_browser, session_work):
    """An open of session "work" stopped while it holds the launch lock: it found the session's
    server not answering (the server is frozen) and was stopped before it replaced it. Yields
    the command, and a function that lets both go on."""
    frozen = session_work
    os.kill(frozen.pid, signal.SIGSTOP)
    command = subprocess.Popen(
        [str(console_script()), "--session", "work", "browser", "open", stealth_browser, URL],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )  # fmt: skip
    try:
        wait_until(lambda: held_elsewhere(session_paths("work").launch_lock), timeout=60)
        os.kill(command.pid, signal.SIGSTOP)
        yield command, lambda: _go_on(command.pid, frozen.pid)
    finally:
        _go_on(command.pid, frozen.pid)
        if command.poll() is None:
            command.kill()
        command.communicate(timeout=60)
        kill_servers_of("work")


def _go_on(*pids: int) -> None:
    for pid in pids:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGCONT)


@pytest.mark.parametrize(
    "command",
    [("--session", "work", "browser", "open", "{browser}", URL), ("session", "close", "work")],
    ids=["open", "close"],
)
def test_a_held_launch_lock_is_waited_for_within_a_bound(
    stealth_browser, stopped_launch, tmp_path, command
):
    holder, go_on = stopped_launch
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(SHORT_WAIT)
    path = os.pathsep.join(p for p in (str(site), os.environ.get("PYTHONPATH")) if p)

    words = [w.format(browser=stealth_browser) for w in command]

    refused = run_console_script(*words, env={"PYTHONPATH": path})

    assert refused.exit_code == 1, refused.stdout + refused.stderr
    answer = refused.answer
    assert answer["error_name"] == "SESSION_COMMUNICATION_FAILED", answer
    # Named whether or not it could say what it does before it was stopped.
    assert answer["error"].startswith(f'Session "work" is busy: process {holder.pid} has '), answer
    assert " for more than 0.5 seconds, " in answer["error"]
    assert "\n" not in answer["error"]
    assert "Traceback" not in refused.stderr
    # Once the stopped open goes on, it replaces the frozen server, and the command is served.
    go_on()
    opened, _ = holder.communicate(timeout=120)
    assert holder.returncode == 0, opened
    again = run_console_script(*words)
    assert again.exit_code == 0, again.stdout + again.stderr
