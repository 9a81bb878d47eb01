"""A server that takes the connection and never answers: commands that only refresh local data
from it go on with what they have after a short wait."""

from __future__ import annotations

import json
import os
import socket
import subprocess
from collections.abc import Iterator

import pytest
from support.command_line import console_script, local_registry
from tide_loom_cli.conf.settings import save_api_key

# Far above the listing's bound, below the full wait of other requests (30 s).
GUARD_SECONDS = 25


@pytest.fixture
def silent_server() -> Iterator[str]:
    """The URL of a server whose connections are taken and never answered."""
    with socket.create_server(("127.0.0.1", 0)) as listener:
        yield f"http://127.0.0.1:{listener.getsockname()[1]}"


def test_browser_list_shows_local_browsers_when_the_server_never_answers(silent_server):
    save_api_key("tl-stored-key")
    local_registry().create_browser(type="chrome", name="local one")
    env = {**os.environ, "TIDE_LOOM_SERVER_URL": silent_server}
    result = subprocess.run(
        [str(console_script()), "browser", "list"],
        capture_output=True, text=True, env=env, timeout=GUARD_SECONDS,
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    answer = json.loads(result.stdout)
    assert [browser["name"] for browser in answer["browsers"]] == ["local one"]
