"""Fixtures of the session tests that run the `tide-loom` command line."""

from __future__ import annotations

import pytest
from support.command_line import run_cli
from support.sessions import kill_servers_of

from .session_commands import CONSOLE_SESSION


@pytest.fixture
def stealth_browser(account) -> str:
    """The id of a stealth browser created with `tide-loom browser create`, its account's key in
    the settings file."""
    created = run_cli("browser", "create", "--type", "stealth", "--name", "shop", "--desc", "",
                      "--dynamic-proxy", "us")  # fmt: skip
    assert created.exit_code == 0, created.stdout
    return created.answer["id"]


@pytest.fixture
def console_sessions(sessions):
    """Sessions the console script starts: stopped, and any server left killed, at the end."""
    sessions.used.add(CONSOLE_SESSION)
    yield sessions
    kill_servers_of(CONSOLE_SESSION)
