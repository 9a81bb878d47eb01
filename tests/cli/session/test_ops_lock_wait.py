"""`tide-loom --session NAME browser open` while another command holds the browser's operations
lock for longer than the open waits: the refusal names that command's process and what it does,
and its answer's data says to retry; once that command has finished, the retry opens it."""

from __future__ import annotations

import os
import subprocess
import sys

from support.console_script import run_console_script
from support.sessions import kill_servers_of

from .session_commands import URL

# Loaded by the console script's interpreter and its session server's before the command: the
# operations lock's wait is shortened (its real bound is two minutes).
SHORT_WAIT = """
import tide_loom_cli.browser_liveness.ops_lock as ops_lock

ops_lock.OPS_LOCK_TIMEOUT_SECONDS = 0.5
"""

# Another command line working on the browser, until its stdin closes.
_IMPORTING = (
    "import sys\n"
    "from tide_loom_cli.browser_liveness.ops_lock import acquire_ops_lock\n"
    "with acquire_ops_lock(sys.argv[1], doing='importing a profile into it'):\n"
    "    print('held', flush=True)\n"
    "    sys.stdin.read()\n"
)


def test_an_open_waiting_too_long_names_the_holder_and_asks_for_a_retry(
    stealth_browser, sessions, tmp_path
):
    sessions.used.add("work")
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(SHORT_WAIT)
    path = os.pathsep.join(p for p in (str(site), os.environ.get("PYTHONPATH")) if p)
    importing = subprocess.Popen(
        [sys.executable, "-c", _IMPORTING, stealth_browser],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
    )  # fmt: skip
    try:
        assert importing.stdout.readline() == "held\n"
        refused = run_console_script("--session", "work", "browser", "open", stealth_browser,
                                     URL, env={"PYTHONPATH": path})  # fmt: skip
        importing.stdin.close()
        assert importing.wait(timeout=60) == 0
        # The server the refused open started waits the shortened bound: the next open, which
        # must be answered, gets a server of its own that waits as the host does.
        kill_servers_of("work")
        again = run_console_script("--session", "work", "browser", "open", stealth_browser, URL)
    finally:
        if importing.poll() is None:
            importing.kill()
            importing.wait()
        importing.stdout.close()
        kill_servers_of("work")

    assert refused.exit_code == 1, refused.stdout + refused.stderr
    answer = refused.answer
    assert answer["error_name"] == "REGISTRY_BROWSER_RUNNING", answer
    assert answer["error"] == (
        f'Browser "{stealth_browser}" is busy: another tide-loom command (process '
        f"{importing.pid}, importing a profile into it) has been working on it for more than "
        "0.5 seconds. Run the command again when that one has finished."
    )
    assert answer["error_data"] == {"retryable": True, "next_action": "retry"}
    assert again.exit_code == 0, again.stdout + again.stderr
