"""A folder where a log or the log of its run before goes (a browser's gateway's or kernel's, a
session server's): the next start still runs, leaves the folder alone and says so once."""

from __future__ import annotations

import pytest
from support.console_script import run_console_script
from support.sessions import kill_servers_of
from tide_loom_cli.profile.kernel_root import kernel_paths
from tide_loom_cli.session.paths import session_paths

from .session_commands import URL


def test_folders_at_the_previous_run_logs_are_left_alone_and_the_browser_starts(
    stealth_browser, sessions
):
    sessions.used.add("work")
    open_it = ("--session", "work", "browser", "open", stealth_browser, URL)
    try:
        first = run_console_script(*open_it)
        assert first.exit_code == 0, first.stdout + first.stderr
        closed = run_console_script("session", "close", "work")
        assert closed.exit_code == 0, closed.stdout + closed.stderr
        logs = sorted(kernel_paths().logs_dir.glob("*.log"))
        assert [log.name.partition("-")[0] for log in logs] == ["gateway", "kernel"]
        folders = [log.with_name(log.name + ".1") for log in logs]
        for folder in folders:
            folder.mkdir()
            (folder / "kept").write_text("the user's")

        again = run_console_script(*open_it)
    finally:
        kill_servers_of("work")

    assert again.exit_code == 0, again.stdout + again.stderr
    said = session_paths("work").log.read_text()
    for folder in folders:
        assert said.count(f"{folder} is not a regular file: it is left alone") == 1, said
        assert (folder / "kept").read_text() == "the user's"


@pytest.mark.parametrize("name", ["log", "previous_log"])
def test_a_folder_at_the_sessions_log_names_is_left_alone_and_the_server_starts(
    stealth_browser, sessions, name
):
    sessions.used.add("work")
    paths = session_paths("work")
    paths.directory.mkdir(parents=True, mode=0o700)
    folder = getattr(paths, name)
    folder.mkdir()
    (folder / "kept").write_text("the user's")
    try:
        opened = run_console_script("--session", "work", "browser", "open", stealth_browser, URL)
    finally:
        kill_servers_of("work")

    assert opened.exit_code == 0, opened.stdout + opened.stderr
    [warning] = opened.stderr.splitlines()
    assert warning.startswith("WARNING") and f"{folder} is not a regular file" in warning
    assert (folder / "kept").read_text() == "the user's"
