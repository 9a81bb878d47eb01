"""A disk that fills while the server takes a rename or a delete: the command fails, names the
full disk, and says that the server has the change and that the next list brings the local
record in line, which it does once the disk has room again."""

from __future__ import annotations

import json

import pytest
from support.console_script import run_console_script
from support.small_disk import filling_when_asked, needs_mounts, small_disk

from .conftest import API_KEY


@pytest.fixture
def disk(tide_loom_home, standin_server):
    """The stand-in server's account on a tide-loom root of 2 MiB."""
    with small_disk(tide_loom_home) as mounted:
        settings = {"api_key": API_KEY, "server_url": standin_server.base_url}
        (tide_loom_home / "settings.json").write_text(json.dumps(settings))
        yield mounted


CASES = [
    ("PUT", ("update", "{id}", "--name", "renamed"), "taken the change"),
    ("DELETE", ("delete", "{id}"), "deleted the browser"),
]


@needs_mounts
@pytest.mark.parametrize("method, command, server_did", CASES, ids=["rename", "delete"])
def test_the_answer_says_the_server_has_the_change(
    disk, standin_server, method, command, server_did
):
    made = run_console_script("browser", "create", "--type", "stealth", "--name", "shop",
                              "--desc", "")  # fmt: skip
    assert made.exit_code == 0, made.stderr
    browser_id = made.answer["id"]
    filling_when_asked(standin_server, disk, method)

    failed = run_console_script("browser", *[w.format(id=browser_id) for w in command])

    assert failed.exit_code == 1, failed.stderr
    assert failed.answer["error_name"] == "REGISTRY_STORAGE_FAILED", failed.stdout + failed.stderr
    assert "The disk that holds the tide-loom directory is full" in failed.answer["error"]
    assert failed.answer["error"].endswith(
        f" The server has {server_did} already; the next `tide-loom browser list` brings the "
        "local record in line once the disk can be written."
    )
    disk.free()
    listed = run_console_script("browser", "list")
    assert listed.exit_code == 0, listed.stderr
    names = [b["name"] for b in listed.answer["browsers"]]
    assert names == (["renamed"] if method == "PUT" else [])
