"""`tide-loom --session NAME browser open` while another process holds the browser's runtime
record lock (a session's server stopped or hung while it writes the record): the open waits for
it once, no longer than the record lock's bound, then is refused in one line naming that
process; once that process is gone, the open goes through."""

from __future__ import annotations

import os

from support.console_script import run_console_script
from support.lock_holders import holding_processes
from support.sessions import kill_servers_of
from tide_loom_cli.command_daemon.session import state_store
from tide_loom_cli.session.browser_keys import profile_browser_key

from .session_commands import URL

# Loaded by the console script's interpreter and its session server's before the command: the
# record lock's wait is shortened, and every wait for a lock file writes the lock's path as a
# line of the file named by TIDE_LOOM_TEST_LOCK_WAITS.
SHORT_WAIT = """
import os
import tide_loom_cli.command_daemon.session.state_store as state_store
from tide_loom_kernel.infrastructure.runtime import file_lock

state_store.RECORD_LOCK_WAIT = 0.5
_take_lock_waiting = file_lock.take_lock_waiting

def _told_waiting(path, **kwargs):
    with open(os.environ["TIDE_LOOM_TEST_LOCK_WAITS"], "a", encoding="utf-8") as waits:
        waits.write(f"{path}\\n")
    return _take_lock_waiting(path, **kwargs)

file_lock.take_lock_waiting = _told_waiting
"""

# A process that holds the lock and says nothing of what it does (as one stopped before it could).
_HOLDING = (
    "import fcntl, os, sys\n"
    "fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)\n"
    "fcntl.flock(fd, fcntl.LOCK_EX)\n"
    "print('held', flush=True)\n"
    "sys.stdin.read()\n"
)


def test_an_open_waits_for_a_held_record_lock_within_a_bound(stealth_browser, sessions, tmp_path):
    sessions.used.add("work")
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(SHORT_WAIT)
    path = os.pathsep.join(p for p in (str(site), os.environ.get("PYTHONPATH")) if p)
    record = state_store.record_path(profile_browser_key("stealth", stealth_browser))
    lock = record.with_suffix(".lock")
    lock.parent.mkdir(parents=True, exist_ok=True)
    waits = tmp_path / "lock-waits"
    waits.touch()
    env = {"PYTHONPATH": path, "TIDE_LOOM_TEST_LOCK_WAITS": str(waits)}
    try:
        with holding_processes(_HOLDING) as hold:
            holder = hold(lock)
            refused = run_console_script("--session", "work", "browser", "open", stealth_browser,
                                         URL, env=env)  # fmt: skip
            waited = waits.read_text(encoding="utf-8").splitlines()
        # The server the refused open started waits the shortened bound: the next open, which
        # must be answered, gets a server of its own that waits as the host does.
        kill_servers_of("work")
        again = run_console_script("--session", "work", "browser", "open", stealth_browser, URL)
    finally:
        kill_servers_of("work")

    assert refused.exit_code == 1, refused.stdout + refused.stderr
    answer = refused.answer
    assert answer["error_name"] == "SESSION_STATE_FAILED", answer
    assert answer["error"] == (
        f"The browser runtime record lock {lock} has been held for more than 0.5 seconds by "
        f"process {holder.pid}, running python -c. A record is written in a moment, so that "
        "process may be stopped or hung: let it go on or end it, then run the command again."
    )
    assert "Traceback" not in refused.stderr
    # One wait in all, the server's: nothing else of the open waits for the lock after it.
    assert waited.count(str(lock)) == 1, waited
    assert again.exit_code == 0, again.stdout + again.stderr
