"""Where a session's server puts its socket: no other local user can keep a user's sessions from
opening by taking the shared folder's name first; the login session's runtime directory serves
when there is one; and where nothing can serve, the answer says what to do."""

from __future__ import annotations

import json
import os
import shutil
import stat
import tempfile
from pathlib import Path

import pytest
from support.console_script import run_console_script
from tide_loom_cli.session.layout import read_server_info
from tide_loom_cli.session.paths import session_paths

from .session_commands import URL, listed_state

OTHER_UID = 65534  # nobody

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="giving a folder away needs root")


@pytest.fixture
def own_tmpdir(monkeypatch):
    """A temp dir of the test's own for the console script and its session server, short
    enough for socket addresses; the machine's own temp dir is never touched."""
    base = Path(tempfile.mkdtemp(prefix="tl-"))
    monkeypatch.setenv("TMPDIR", str(base))
    monkeypatch.delenv("XDG_RUNTIME_DIR", raising=False)
    try:
        yield base
    finally:
        shutil.rmtree(base)


def _taken_by_another_user(tmpdir: Path) -> Path:
    """The shared folder's name, made first by another user."""
    taken = tmpdir / f"tide-loom-{os.getuid()}"
    taken.mkdir(mode=0o700)
    os.chown(taken, OTHER_UID, OTHER_UID)
    return taken


def _open(browser_id: str):
    return run_console_script("--session", "work", "browser", "open", browser_id, URL)


def _owner_only(folder: Path) -> bool:
    info = folder.lstat()
    return (
        stat.S_ISDIR(info.st_mode) and info.st_uid == os.getuid() and info.st_mode & 0o777 == 0o700
    )


@needs_root
@pytest.mark.parametrize("runtime_dir", [False, True], ids=["temp-dir", "runtime-dir"])
def test_an_open_goes_on_when_another_user_took_the_socket_folder_first(
    portal, stealth_browser, sessions, own_tmpdir, monkeypatch, runtime_dir
):
    taken = _taken_by_another_user(own_tmpdir)
    if runtime_dir:
        xdg = own_tmpdir / "run-user"
        xdg.mkdir(mode=0o700)
        monkeypatch.setenv("XDG_RUNTIME_DIR", str(xdg))
    sessions.used.add("work")

    opened = _open(stealth_browser)

    assert opened.exit_code == 0, opened.stdout + opened.stderr
    socket = Path(read_server_info(session_paths("work")).socket)
    if runtime_dir:
        assert socket.parent == xdg / "tide-loom"
    else:
        assert socket.parent.parent == own_tmpdir and socket.parent != taken
    assert _owner_only(socket.parent) and socket.is_socket()
    assert list(taken.iterdir()) == []
    assert listed_state(stealth_browser) == ("running", "work")

    # The next open finds the same server through what its server.json records.
    again = _open(stealth_browser)
    assert again.exit_code == 0, again.stdout + again.stderr
    assert again.answer["reused"] and again.answer["browser_pid"] == opened.answer["browser_pid"]


def test_an_open_with_no_folder_for_its_socket_says_to_set_tmpdir(
    portal, stealth_browser, sessions, monkeypatch, tmp_path
):
    too_deep = tmp_path / ("deep" * 25)
    too_deep.mkdir()
    monkeypatch.setenv("TMPDIR", str(too_deep))
    monkeypatch.delenv("XDG_RUNTIME_DIR", raising=False)

    refused = _open(stealth_browser)

    assert refused.exit_code == 1
    answer = json.loads(refused.stdout)
    assert answer["error_name"] == "SESSION_COMMUNICATION_FAILED"
    assert "Set TMPDIR to a short folder of your own" in answer["error"]
    assert not session_paths("work").info.exists()
