"""An open that fails, whose record of the failure fails too (a full disk): the answer is the
open's own error, and the record's failure one WARNING line, its traceback only under
--verbose."""

from __future__ import annotations

import os

import pytest
from support.console_script import run_console_script
from tide_loom_kernel.standin.server import Answer

from .session_commands import URL

# Loaded by the console script's interpreter before the command: the session registry cannot
# write a failed open, as on a full disk.
FULL_DISK = """
import errno
from tide_loom_cli.command_daemon.session.registry import SessionRegistry

def _full(self, **fields):
    raise OSError(errno.ENOSPC, "No space left on device")

SessionRegistry.mark_open_failed = _full
"""


@pytest.mark.parametrize("verbose", [False, True], ids=["quiet", "verbose"])
def test_the_opens_own_error_is_answered_when_its_record_fails(
    portal, stealth_browser, product_server, sessions, tmp_path, verbose
):
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(FULL_DISK)
    path = os.pathsep.join(p for p in (str(site), os.environ.get("PYTHONPATH")) if p)
    product_server.set_answer("start_config", Answer.refuse("no such plan"))
    sessions.used.add("work")

    opened = run_console_script(*(["--verbose"] if verbose else []), "--session", "work",
                                "browser", "open", stealth_browser, URL,
                                env={"PYTHONPATH": path})  # fmt: skip

    assert opened.exit_code == 1, opened.stderr
    assert (opened.answer["error"], opened.answer["error_name"]) == (
        "no such plan",
        "START_CONFIG_REQUEST_FAILED",
    )
    line = (
        "WARNING tide_loom_cli.command_daemon.portal: Could not mark the failed browser open of "
        "session work failed"
    )
    [warning] = [w for w in opened.stderr.splitlines() if w.startswith(line)]
    if verbose:
        assert "Traceback (most recent call last)" in opened.stderr
        assert "OSError: [Errno 28] No space left on device" in opened.stderr
    else:
        assert warning == f"{line}: [Errno 28] No space left on device"
        assert "Traceback" not in opened.stderr
