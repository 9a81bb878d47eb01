"""A server that takes the connection and never answers: commands that only refresh local data
from it go on with what they have after a short wait."""

from __future__ import annotations

import socket
from collections.abc import Iterator

import pytest
from support.command_line import local_registry
from support.console_script import run_console_script
from tide_loom_cli.conf.settings import save_api_key

# A short listing bound keeps the test quick; the other requests' bound is set far past the
# hang guard, so a listing that waited on it would fail the test instead of passing late.
SHORT_WAITS = {"TIDE_LOOM_LISTING_TIMEOUT": "0.3", "TIDE_LOOM_HTTP_TIMEOUT": "600"}


@pytest.fixture
def silent_server() -> Iterator[str]:
    """The URL of a server whose connections are taken and never answered."""
    with socket.create_server(("127.0.0.1", 0)) as listener:
        yield f"http://127.0.0.1:{listener.getsockname()[1]}"


def test_browser_list_shows_local_browsers_when_the_server_never_answers(silent_server):
    save_api_key("tl-stored-key")
    local_registry().create_browser(type="chrome", name="local one")
    result = run_console_script(
        "browser", "list", env={**SHORT_WAITS, "TIDE_LOOM_SERVER_URL": silent_server}
    )
    assert result.exit_code == 0, result.stderr
    assert [browser["name"] for browser in result.answer["browsers"]] == ["local one"]
    assert "no answer within 0.3 s" in result.stderr
