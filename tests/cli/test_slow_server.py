"""A server that sends its answer's headers or body one byte every half second: no command waits
past its deadline for the whole exchange; each ends in the line that says which wait to raise."""

from __future__ import annotations

import os

import pytest
from support.command_line import local_registry, run_cli
from support.console_script import run_console_script
from tide_loom_kernel.standin.server import Answer

# Short only for the wait that must run out: a listing's, or another request's.
LISTING_WAIT = {"TIDE_LOOM_LISTING_TIMEOUT": "1"}
REQUEST_WAIT = {"TIDE_LOOM_HTTP_TIMEOUT": "1"}
PARTS = ["headers", "body"]

# Loaded by every interpreter of the command: the session server an open starts waits as the
# host does for its own requests (its start configuration must be answered), while the command
# keeps the short wait its proxy push is meant to run out.
_SERVER_WAITS_IN_FULL = """
import os, sys
if "tide_loom_cli.session.server" in sys.orig_argv:
    os.environ.pop("TIDE_LOOM_HTTP_TIMEOUT", None)
"""


def _no_answer(setting: str) -> str:
    return f"no answer within 1 s; raise {setting} if the server is slow"


@pytest.mark.parametrize("part", PARTS)
def test_browser_list_shows_local_browsers_at_the_deadline(account, part):
    local_registry().create_browser(type="chrome", name="local one")
    account.set_answer("browser_list", Answer.trickle(part))

    listed = run_console_script("browser", "list", env=LISTING_WAIT)

    assert listed.exit_code == 0, listed.stderr
    assert [browser["name"] for browser in listed.answer["browsers"]] == ["local one"]
    assert _no_answer("TIDE_LOOM_LISTING_TIMEOUT") in listed.stderr


@pytest.mark.parametrize("part", PARTS)
def test_proxy_regions_fails_at_the_deadline(account, part):
    account.set_answer("proxy_regions", Answer.trickle(part))

    regions = run_console_script("proxy", "regions", env=REQUEST_WAIT)

    assert regions.exit_code == 1, regions.stderr
    assert regions.answer["error_name"] == "SERVER_UNREACHABLE"
    assert regions.answer["error"].endswith(_no_answer("TIDE_LOOM_HTTP_TIMEOUT"))


@pytest.mark.parametrize("part", PARTS)
def test_an_open_goes_on_when_its_proxy_push_meets_the_deadline(
    portal, account, sessions, part, tmp_path
):
    created = run_cli("browser", "create", "--type", "stealth", "--name", "shop", "--desc", "",
                      "--dynamic-proxy", "us")  # fmt: skip
    assert created.exit_code == 0, created.stdout
    account.set_answer("browser_update", Answer.trickle(part))
    sessions.used.add("work")
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(_SERVER_WAITS_IN_FULL)
    path = os.pathsep.join(p for p in (str(site), os.environ.get("PYTHONPATH")) if p)

    opened = run_console_script(
        "--session", "work", "browser", "open", created.answer["id"], "about:blank",
        env={**REQUEST_WAIT, "PYTHONPATH": path},
    )  # fmt: skip

    assert opened.exit_code == 0, opened.stderr
    assert opened.answer["reused"] is False
    assert f"Failed to sync stealth proxy {created.answer['id']} before open" in opened.stderr
    assert _no_answer("TIDE_LOOM_HTTP_TIMEOUT") in opened.stderr
