"""One tide-loom folder, however its path is spelled (through a symbolic link, with ".."), holds
one set of sessions: an open in a session reaches that session's server and browser whichever
spelling the command was given, and `browser list` shows the browser running there."""

from __future__ import annotations

import json

import pytest
from support.console_script import run_console_script
from support.sessions import kill_servers_of, servers_of

from .session_commands import URL

SESSION = "s"


def _through_a_link(root, tmp_path):
    link = tmp_path / "link"
    link.symlink_to(root)
    return str(link)


def _with_dot_dot(root, tmp_path):
    (tmp_path / "sub").mkdir()
    return f"{tmp_path}/sub/../{root.name}"


@pytest.fixture
def spellings_ended(tide_loom_home):
    """The roots a test spelled; a server any of them started, still running at the end, is
    killed here (the console script's servers are no children of the test's)."""
    spellings = [str(tide_loom_home)]
    yield spellings
    for root in spellings:
        kill_servers_of(SESSION, root)


def open_in_session(browser_id: str, root: str) -> dict:
    opened = run_console_script("--session", SESSION, "browser", "open", browser_id, URL,
                                env={"TIDE_LOOM_HOME": root})  # fmt: skip
    assert opened.exit_code == 0, opened.stdout
    return json.loads(opened.stdout)


@pytest.mark.parametrize("spell", [_through_a_link, _with_dot_dot], ids=["link", "dot-dot"])
def test_an_open_through_another_spelling_of_the_folder_reaches_the_same_session(
    spell, stealth_browser, sessions, tide_loom_home, tmp_path, spellings_ended
):
    sessions.used.add(SESSION)
    other = spell(tide_loom_home, tmp_path)
    spellings_ended.append(other)

    first = open_in_session(stealth_browser, str(tide_loom_home))
    second = open_in_session(stealth_browser, other)

    assert (second["reused"], second["browser_pid"]) == (True, first["browser_pid"])
    assert len(servers_of(SESSION)) == 1
    listed = run_console_script("browser", "list", env={"TIDE_LOOM_HOME": other})
    [browser] = json.loads(listed.stdout)["browsers"]
    assert (browser["state"], browser["session_name"]) == ("running", SESSION)
