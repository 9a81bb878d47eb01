"""`tide-loom --session NAME browser open` where something other than a regular file stands at
the browser's runtime record lock (a folder, a link, a named pipe): the open is refused as a
failure of the session store, in one line naming that lock and saying to remove it; the thing a
link points to is left as it was, and once the odd file is gone the open goes through."""

from __future__ import annotations

import os

import pytest
from support.console_script import run_console_script
from support.sessions import kill_servers_of
from tide_loom_cli.command_daemon.session import state_store
from tide_loom_cli.session.browser_keys import profile_browser_key

from .session_commands import URL


def _folder(path, _elsewhere) -> None:
    path.mkdir()


def _link(path, elsewhere) -> None:
    path.symlink_to(elsewhere)


def _named_pipe(path, _elsewhere) -> None:
    os.mkfifo(path, 0o600)


@pytest.mark.parametrize("make", [_folder, _link, _named_pipe], ids=["folder", "link", "fifo"])
def test_an_odd_file_at_the_record_lock_is_the_session_stores(
    stealth_browser, sessions, tmp_path, make
):
    sessions.used.add("work")
    lock = state_store.record_path(profile_browser_key("stealth", stealth_browser)).with_suffix(
        ".lock"
    )
    lock.parent.mkdir(parents=True, exist_ok=True)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.write_text("not a lock\n")
    elsewhere.chmod(0o644)
    make(lock, elsewhere)
    try:
        refused = run_console_script("--session", "work", "browser", "open", stealth_browser, URL)
        lock.rmdir() if make is _folder else lock.unlink()
        again = run_console_script("--session", "work", "browser", "open", stealth_browser, URL)
    finally:
        kill_servers_of("work")

    assert refused.exit_code == 1, refused.stdout + refused.stderr
    answer = refused.answer
    assert answer["error_name"] == "SESSION_STATE_FAILED", answer
    assert answer["error"].startswith(f"Cannot open the browser runtime record lock {lock}: ")
    assert answer["error"].endswith(
        "Remove that file if it is not a regular file, then run the command again."
    )
    assert "\n" not in answer["error"]
    assert "Traceback" not in refused.stderr
    assert elsewhere.read_text() == "not a lock\n"
    assert elsewhere.stat().st_mode & 0o777 == 0o644
    assert again.exit_code == 0, again.stdout + again.stderr
