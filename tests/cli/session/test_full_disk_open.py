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


@pytest.fixture
def kernel_disk(account, tmp_path, monkeypatch):
    """The browser's runtime files, which the kernel writes, on a small disk of their own; the
    root on the machine's."""
    kernel_root = tmp_path / "kernel"
    monkeypatch.setenv("TIDE_LOOM_KERNEL_ROOT", str(kernel_root))
    with small_disk(kernel_root, size="16m") as mounted:
        yield mounted


@needs_mounts
def test_a_start_that_runs_out_of_disk_says_the_disk_is_full(
    portal, kernel_disk, product_server, stealth_browser, sessions
):
    sessions.used.add("work")
    # A first open installs the binaries, so the next start writes only the browser's files.
    first = run_console_script("--session", "work", "browser", "open", stealth_browser, URL)
    assert first.exit_code == 0, first.stdout + first.stderr
    assert run_console_script("session", "close", "work").exit_code == 0
    filling_when_asked(product_server, kernel_disk, "POST", START_CONFIG_PATH)

    opened = run_console_script("--session", "work", "browser", "open", stealth_browser, URL)

    assert opened.exit_code == 1, opened.stdout + opened.stderr
    error = opened.answer["error"]
    assert error.startswith("[Errno 28] No space left on device"), error  # the start's own text
    assert FULL_DISK in error, error
