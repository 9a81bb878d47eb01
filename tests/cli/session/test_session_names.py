"""Session names and roots that no session can carry, as the `tide-loom` console script meets
them: refused in one line with the invalid-parameter code, before anything of the session is
started or written."""

from __future__ import annotations

import json
import os
import signal
import stat

import pytest
from support.console_script import run_console_script
from support.sessions import servers_of

URL = "https://example.org/"


@pytest.mark.parametrize(
    ("session", "root"),
    [
        ("a\nb", None),
        ("tab\there", None),
        ("bell\x07", None),
        ("del\x7f", None),
        ("line\u2028separator", None),
        (b"caf\xe9", None),  # Latin-1 bytes
        ("work", b"h\xffome"),
    ],
    ids=["newline", "tab", "bell", "delete", "line-separator", "name-not-utf8", "root-not-utf8"],
)
def test_names_and_roots_no_session_can_carry_are_refused_in_one_line(
    session, root, tmp_path, monkeypatch
):
    created = run_console_script("browser", "create", "--type", "chrome", "--name", "c",
                                 "--desc", "")  # fmt: skip
    assert created.exit_code == 0, created.stderr
    browser_id = json.loads(created.stdout)["id"]
    if root is not None:  # no browser can be made there: the open names one made elsewhere
        monkeypatch.setenv("TIDE_LOOM_HOME", os.fsdecode(bytes(tmp_path) + b"/" + root))
    home = os.fsencode(os.environ["TIDE_LOOM_HOME"])

    refused = run_console_script("--session", session, "browser", "open", browser_id, URL)

    assert refused.exit_code == 1
    assert "Traceback" not in refused.stderr, refused.stderr
    answer = json.loads(refused.stdout)
    assert answer["error_name"] == "REGISTRY_INVALID_PARAM"
    assert answer["error"].startswith(("Session name", "The tide-loom folder"))
    assert "\n" not in answer["error"]
    assert not os.path.exists(home + b"/sessions")
    name = os.fsdecode(session) if isinstance(session, bytes) else session
    left = servers_of(name)
    for pid in left:  # no child of the test's: ended here should one have started
        os.kill(pid, signal.SIGKILL)
    assert left == []


@pytest.fixture
def open_umask():
    """The usual umask of a user's shell: folders made with default modes are open to all."""
    previous = os.umask(0o022)
    yield
    os.umask(previous)


async def test_the_sessions_folder_is_owner_only(open_umask, tide_loom_home, sessions):
    sessions_folder = tide_loom_home / "sessions"
    await sessions.client()
    assert stat.S_IMODE(sessions_folder.stat().st_mode) == 0o700
