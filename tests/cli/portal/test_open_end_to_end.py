"""The daemon's open handler against the real host: the local registry seeded from the stand-in
product server, a session server process on its socket, and a real start of the stand-in
browser; then a session server that stops answering, and an open cancelled mid-way."""

from __future__ import annotations

import asyncio
import json
import logging

import pytest
from support.polling import eventually
from tide_loom_cli.command_daemon.session import state_store
from tide_loom_cli.command_daemon.session.registry import SessionRegistry
from tide_loom_cli.error_codes import CLIErrorCode
from tide_loom_cli.models import ErrorResponse, OpenResult
from tide_loom_kernel.infrastructure.runtime.process_util import pid_exists

MODULE = "tide_loom_cli.command_daemon.portal"
PIPELINE = [
    "open_params",
    "sync_stealth_proxy_if_needed",
    "browser_key",
    "acquire_browser_lifecycle_lock",
    "reuse_policy_check",
    "mark_open_pending",
    "send_open_ipc",
    "normalize_open_response",
    "open_status_if_available",
    "mark_open_running",
    "open_browser_locked",
    "release_browser_lifecycle_lock",
]


@pytest.fixture
def stages(portal, monkeypatch) -> list[str]:
    """The stages of the handler's timing records, in order."""
    written: list[str] = []
    monkeypatch.setattr(
        portal, "log_perf", lambda logger, message, fields: written.append(fields["stage"])
    )
    return written


@pytest.fixture
def account(product_server, sessions, tide_loom_home):
    """An account whose key the settings hold, and its stealth browsers on the stand-in server
    (`account(**fields)` adds one); the local registry is seeded from them on first use."""
    tide_loom_home.mkdir(parents=True, exist_ok=True)
    settings = {"api_key": "account-key-1", "server_url": product_server.base_url}
    (tide_loom_home / "settings.json").write_text(json.dumps(settings))
    sessions.used.add("work")

    def add(**fields) -> str:
        values = {"name": "shop", "proxy_type": 0, "proxy_region": "us"} | fields
        return product_server.browser_resources.add(**values)

    return add


def request(browser_id: str, url: str = "https://example.org/") -> dict:
    return {
        "globals": {"session": "work", "format": "json"},
        "command_params": {"browser_id": browser_id, "url": url},
        "env": {"TIDE_LOOM_EXTRA": None},
    }


async def test_one_open_end_to_end(portal, account, stages):
    browser_id = account()

    result = await portal.open_browser(request(browser_id))

    assert isinstance(result, OpenResult), result
    assert (result.browser_id, result.url, result.reused) == (
        browser_id,
        "https://example.org/",
        False,
    )
    assert pid_exists(result.browser_pid)
    assert [s for s in stages if s in PIPELINE] == PIPELINE
    assert stages[-1] == "open_browser"
    row = SessionRegistry().get_open(result.browser_key)
    assert (row.state, row.session_name, row.browser_id) == ("running", "work", browser_id)
    assert row.status["browser_state"] == "running"
    assert state_store.load_browser_runtime_record(result.browser_key).browser_state == "running"

    again = await portal.open_browser(request(browser_id, "https://example.org/next"))

    assert (again.reused, again.browser_pid) == (True, result.browser_pid)


async def test_a_private_open_is_retried_fresh_once_and_only_once(
    portal, account, sessions, stages, caplog
):
    caplog.set_level(logging.INFO, logger=MODULE)
    browser_id = account(mode="private")
    first = await portal.open_browser(request(browser_id))
    assert isinstance(first, OpenResult), first
    client = await sessions.client("work", first.browser_key)
    await sessions.order_fault(client, "drop", ("open", "_route_status"))

    result = await portal.open_browser(request(browser_id, "https://example.org/next"))

    assert isinstance(result, ErrorResponse)
    assert result.error_code == CLIErrorCode.SESSION_COMMUNICATION_FAILED
    assert result.error.startswith("Session communication error: ")
    retries = [
        r for r in caplog.records if r.name == MODULE and r.getMessage().startswith("Retrying")
    ]
    assert len(retries) == 1
    assert stages.count("ensure_browser_server") == 1 + 2  # the first open, then two attempts
    row = SessionRegistry().get_open(first.browser_key)
    assert (row.state, row.error) == ("failed", result.error)
    assert not portal._BROWSER_LIFECYCLE_LOCKS[first.browser_key].locked()


async def test_an_open_cancelled_at_its_session_server(
    portal, account, sessions, stages, guards_free, settle
):
    browser_id = account()
    first = await portal.open_browser(request(browser_id))
    client = await sessions.client("work", first.browser_key)
    await sessions.order_fault(client, "hang", ("open",))

    opening = asyncio.ensure_future(portal.open_browser(request(browser_id, "https://b.example/")))
    # The second open's server is ensured: it now waits for the answer that never comes.
    await eventually(lambda: stages.count("ensure_browser_server") == 2)
    await asyncio.sleep(0.1)
    opening.cancel()
    with pytest.raises(asyncio.CancelledError):
        await opening
    await settle()

    row = SessionRegistry().get_open(first.browser_key)
    assert (row.state, row.error) == ("failed", "The open was cancelled before it finished.")
    assert guards_free()
    # The session server and its browser are still there, and stop with the session.
    assert pid_exists(first.browser_pid)
