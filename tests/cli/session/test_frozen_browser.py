"""A session's browser whose process is there but frozen (stopped) does not serve the next open:
the open starts it afresh instead of answering that it reused it."""

from __future__ import annotations

import contextlib
import os
import signal

from support.console_script import run_console_script
from tide_loom_kernel.infrastructure.runtime.process_util import pid_exists

from .session_commands import URL


def _open(browser_id: str):
    opened = run_console_script("--session", "work", "browser", "open", browser_id, URL)
    assert opened.exit_code == 0, opened.stdout + opened.stderr
    return opened


def test_a_frozen_browser_is_started_afresh(portal, stealth_browser, sessions):
    sessions.used.add("work")
    first = _open(stealth_browser).answer
    os.kill(first["browser_pid"], signal.SIGSTOP)
    try:
        again = _open(stealth_browser).answer
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.kill(first["browser_pid"], signal.SIGCONT)

    assert again["reused"] is False
    assert again["browser_pid"] != first["browser_pid"]
    assert pid_exists(again["browser_pid"]) and not pid_exists(first["browser_pid"])
    assert _open(stealth_browser).answer["reused"] is True  # one that answers is reused
