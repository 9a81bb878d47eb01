"""`tide-loom browser open` with nothing stood in for: the command line hands the open to the
daemon's open handler, which starts a session server process and the stand-in browser through
the kernel's start service, and the answer comes back as the command's JSON; the browser stays
busy in its session until the session ends."""

from __future__ import annotations

import asyncio

from support.command_line import run_cli
from tide_loom_cli.command_daemon.session.registry import SessionRegistry
from tide_loom_cli.session.launcher import stop_browser_server
from tide_loom_kernel.infrastructure.runtime.process_util import pid_exists


def test_a_stealth_browser_opens_and_is_reused(portal, server_account, product_server, sessions):
    sessions.used.add("work")
    created = run_cli("browser", "create", "--type", "stealth", "--name", "shop", "--desc", "")
    assert created.exit_code == 0, created.stdout
    browser_id = created.answer["id"]

    opened = run_cli("--session", "work", "browser", "open", browser_id, "https://example.org/")

    assert opened.exit_code == 0, opened.stdout
    first = opened.answer
    assert (first["browser_id"], first["url"], first["reused"]) == (
        browser_id,
        "https://example.org/",
        False,
    )
    assert pid_exists(first["browser_pid"])
    assert SessionRegistry().get_open(first["browser_key"]).state == "running"

    again = run_cli("--session", "work", "browser", "open", browser_id, "https://example.org/b")

    assert again.exit_code == 0, again.stdout
    assert (again.answer["reused"], again.answer["browser_pid"]) == (True, first["browser_pid"])


def test_an_open_browser_is_busy_in_its_session_until_the_session_ends(
    portal, server_account, product_server, sessions
):
    sessions.used.add("work")
    created = run_cli("browser", "create", "--type", "stealth", "--name", "shop", "--desc", "")
    browser_id = created.answer["id"]
    assert run_cli("--session", "work", "browser", "open", browser_id, "about:blank").exit_code == 0

    [listed] = run_cli("browser", "list").answer["browsers"]
    assert (listed["state"], listed["session_name"]) == ("running", "work")
    refused = run_cli("browser", "delete", browser_id)
    assert (refused.exit_code, refused.answer["error_name"]) == (1, "REGISTRY_BROWSER_RUNNING")

    asyncio.run(stop_browser_server("work"))

    [listed] = run_cli("browser", "list").answer["browsers"]
    assert (listed["state"], listed["session_name"]) == ("stopped", None)
    assert run_cli("browser", "delete", browser_id).exit_code == 0
