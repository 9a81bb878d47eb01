"""`tide-loom browser open` with nothing stood in for: the command line hands the open to the
daemon's open handler, which starts a session server process and the stand-in browser through
the kernel's start service, and the answer comes back as the command's JSON; the browser stays
busy in its session until the session ends."""

from __future__ import annotations

import asyncio
import os
import subprocess
import threading

from support.command_line import CliOutcome, console_script, run_cli
from support.polling import wait_until
from support.processes import started_processes
from tide_loom_cli.command_daemon.session.registry import SessionRegistry
from tide_loom_cli.session.launcher import stop_browser_server
from tide_loom_kernel.infrastructure.runtime.process_util import pid_exists
from tide_loom_kernel.standin.server import Answer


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


def test_a_browser_deleted_while_its_open_is_under_way_is_not_started(
    portal, server_account, product_server, sessions
):
    sessions.used.add("work")
    created = run_cli("browser", "create", "--type", "stealth", "--name", "shop", "--desc", "",
                      "--dynamic-proxy", "us")  # fmt: skip
    browser_id = created.answer["id"]
    release = threading.Event()
    # The command pushes the browser's proxy, then the open handler once it has read the record.
    product_server.set_answer("browser_update", Answer.ok(), times=1)
    product_server.set_answer("browser_update", Answer.held(release), times=1)
    with started_processes() as started:
        opening = subprocess.Popen(
            [str(console_script()), "--session", "work", "browser", "open", browser_id,
             "about:blank"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(os.environ),
        )  # fmt: skip
        started.append(opening)
        # The open handler has read the browser's record, and pushes its proxy before the start.
        wait_until(lambda: len(product_server.browser_resources.received("browser_update")) == 2)
        deleted = run_cli("browser", "delete", browser_id)
        release.set()
        stdout, stderr = opening.communicate(timeout=120)
    opened = CliOutcome(opening.returncode, stdout.decode(), stderr.decode())

    assert deleted.exit_code == 0, deleted.stdout
    assert opened.exit_code == 1, opened.stdout + opened.stderr
    assert opened.answer["error_name"] == "REGISTRY_BROWSER_NOT_FOUND"
    assert opened.answer["error"].startswith(f'Browser "{browser_id}" not found.')
    assert product_server.start_config_requests() == []
