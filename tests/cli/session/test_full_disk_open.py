"""An open whose disk fills while the server gives its start configuration: the answer says the
disk is full, not that the folder may not be the user's own."""

from __future__ import annotations

import json

import pytest
from support.console_script import run_console_script
from support.small_disk import filling_when_asked, needs_mounts, small_disk
from tide_loom_kernel.infrastructure.api.kernel_api import START_CONFIG_PATH

from .session_commands import URL

FULL_DISK = "The disk that holds the tide-loom directory is full: free some space on it"


@pytest.fixture
def disk(tide_loom_home, product_server, tmp_path, monkeypatch):
    """The root on a small disk; the browser's runtime files, which the kernel writes, on the
    machine's own."""
    monkeypatch.setenv("TIDE_LOOM_KERNEL_ROOT", str(tmp_path / "kernel"))
    with small_disk(tide_loom_home, size="4m") as mounted:
        settings = {"api_key": "account-key-1", "server_url": product_server.base_url}
        (tide_loom_home / "settings.json").write_text(json.dumps(settings))
        yield mounted


@needs_mounts
def test_an_open_on_a_disk_that_fills_says_so(portal, disk, product_server, sessions):
    made = run_console_script("browser", "create", "--type", "stealth", "--name", "shop",
                              "--desc", "")  # fmt: skip
    assert made.exit_code == 0, made.stderr
    sessions.used.add("work")
    filling_when_asked(product_server, disk, "POST", START_CONFIG_PATH)

    opened = run_console_script("--session", "work", "browser", "open", made.answer["id"], URL)

    assert opened.exit_code == 1, opened.stdout + opened.stderr
    assert FULL_DISK in opened.answer["error"], opened.answer
    assert "belongs to you" not in opened.answer["error"]
