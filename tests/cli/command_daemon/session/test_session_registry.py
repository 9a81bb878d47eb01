"""The session registry: pending, running and failed opens in an owner-only SQLite file, shared by
processes, and the reconciliation after a failed open."""

from __future__ import annotations

import os
import stat

import pytest
from support.builders import open_result
from support.console_script import run_console_script
from tide_loom_cli.command_daemon.paths import session_registry_path
from tide_loom_cli.command_daemon.session import state_store
from tide_loom_cli.command_daemon.session.errors import SessionStateError
from tide_loom_cli.command_daemon.session.reconcile import (
    UNFINISHED_OPEN_ERROR,
    reconcile_failed_open,
)
from tide_loom_cli.command_daemon.session.registry import SessionRegistry
from tide_loom_cli.command_daemon.session.state_store import BrowserRuntimeRecord
from tide_loom_cli.models import StatusResult
from tide_loom_cli.session.boot import this_boot

PROXY = dict(proxy_type=1, proxy_region=None, proxy_url="http://u:secret@h:1", static_proxy_id=None)


def _pending(registry, key="stealth:b1", session="work", url="about:blank"):
    return registry.mark_open_pending(
        session_name=session,
        browser_key=key,
        browser_type="stealth",
        browser_id="b1",
        url=url,
        **PROXY,
    )


def test_an_open_goes_pending_then_running():
    registry = SessionRegistry()
    pending = _pending(registry)
    assert (pending.state, pending.error, pending.result) == ("pending", None, None)

    running = registry.mark_open_running(
        result=open_result(browser_pid=4242),
        browser_key="stealth:b1",
        browser_id="b1",
        status=StatusResult(session_name="work", browser_state="running"),
        **PROXY,
    )

    assert running.state == "running"
    assert (running.session_name, running.url) == ("work", "about:blank")
    assert running.result["browser_pid"] == 4242
    assert running.status["browser_state"] == "running"
    assert SessionRegistry().get_open("stealth:b1") == running
    assert "secret" not in repr(running)
    path = session_registry_path()
    assert stat.S_IMODE(path.stat().st_mode) == 0o600


def test_a_failed_open_and_a_new_one_of_the_same_browser():
    registry = SessionRegistry()
    _pending(registry)
    failed = registry.mark_open_failed(
        session_name="work",
        browser_key="stealth:b1",
        browser_type="stealth",
        browser_id="b1",
        url="about:blank",
        error="Session communication error: refused",
    )
    assert (failed.state, failed.error, failed.proxy_type) == ("failed", failed.error, 1)

    again = _pending(registry, url="https://example.org")
    assert (again.state, again.error, again.url) == ("pending", None, "https://example.org")


def test_a_running_mark_without_a_pending_one_takes_the_result():
    record = SessionRegistry().mark_open_running(
        result=open_result(url="https://example.org"),
        browser_key="stealth:b1",
        browser_id="b1",
        status=None,
        **PROXY,
    )
    assert (record.session_name, record.url, record.status) == ("work", "https://example.org", None)


def test_rows_of_a_session_and_failures_of_its_file(tmp_path):
    registry = SessionRegistry()
    _pending(registry, key="stealth:b1")
    _pending(registry, key="chrome:c1")
    _pending(registry, key="stealth:b2", session="other")
    assert [r.browser_key for r in registry.session_opens("work")] == ["stealth:b1", "chrome:c1"]

    broken = tmp_path / "not-a-database"
    broken.write_text("this is not SQLite " * 100)
    with pytest.raises(SessionStateError, match="not-a-database"):
        SessionRegistry(broken).get_open("stealth:b1")


@pytest.mark.parametrize(
    "session, key, failed_keys",
    [
        ("work", "stealth:b1", ["stealth:b1"]),
        ("work", "", ["stealth:b1", "chrome:c1"]),
        ("", "stealth:b2", ["stealth:b2"]),
        ("", "", []),
        ("other", "stealth:b1", []),  # another session's open of the key is left alone
    ],
)
async def test_reconcile_fails_what_is_left_pending(session, key, failed_keys):
    registry = SessionRegistry()
    _pending(registry, key="stealth:b1")
    _pending(registry, key="chrome:c1")
    _pending(registry, key="stealth:b2", session="other")

    outcome = await reconcile_failed_open(session_name=session, browser_key=key)

    assert outcome.failed_opens == len(failed_keys)
    rows = [registry.get_open(k) for k in ("stealth:b1", "chrome:c1", "stealth:b2")]
    failed = [row.browser_key for row in rows if row.state == "failed"]
    assert failed == failed_keys
    assert all(registry.get_open(k).error == UNFINISHED_OPEN_ERROR for k in failed_keys)


def _runtime(**fields):
    base = dict(
        browser_key="stealth:b1",
        session_name="work",
        browser_id="b1",
        browser_type="stealth",
        runtime_id="rt-1",
        browser_state="running",
        browser_pid=os.getpid(),
        cdp_port=9222,
        server_pid=os.getpid(),
        server_socket="/nonexistent/server.sock",
        boot_id=this_boot(),
    )
    return BrowserRuntimeRecord(**(base | fields))


@pytest.mark.parametrize(
    "fields, stopped",
    [
        ({}, True),  # its session server's socket is gone
        ({"browser_pid": None}, True),
        ({"browser_state": "stopped"}, False),
    ],
    ids=["server-gone", "browser-gone", "already-stopped"],
)
async def test_reconcile_marks_a_dead_runtime_stopped(fields, stopped):
    state_store.save_browser_runtime_record(_runtime(**fields))
    outcome = await reconcile_failed_open(session_name="work", browser_key="stealth:b1")
    assert outcome.runtime_stopped is stopped
    assert state_store.load_browser_runtime_record("stealth:b1").browser_state == "stopped"


@pytest.mark.parametrize(
    "holder, state",
    [("other", "starting"), ("other", "running"), ("work", "starting")],
    ids=["another-sessions-start", "another-sessions-browser-gone", "own-start-under-way"],
)
async def test_reconcile_leaves_what_a_live_server_settles(live_server, holder, state):
    """A failed open in "work" knows nothing of a start its server still runs, nor of another
    session whose server lives: their record stays as it is."""
    record = _runtime(session_name=holder, browser_state=state, browser_pid=None)
    state_store.save_browser_runtime_record(record.model_copy(update=live_server(holder)))

    outcome = await reconcile_failed_open(session_name="work", browser_key="stealth:b1")

    assert outcome.runtime_stopped is False
    assert state_store.load_browser_runtime_record("stealth:b1").browser_state == state


async def test_reconcile_without_a_runtime_record():
    outcome = await reconcile_failed_open(session_name="work", browser_key="stealth:b1")
    assert (outcome.failed_opens, outcome.runtime_stopped) == (0, False)
    assert state_store.load_browser_runtime_record("stealth:b1") is None


def test_processes_marking_opens_at_once_lose_nothing(run_workers):
    run_workers("opens", workers=5, count=12)
    registry = SessionRegistry()
    for worker in range(5):
        rows = registry.session_opens(f"s{worker}")
        assert len(rows) == 12
        assert [r.state for r in rows] == ["failed", "running"] * 6
        assert all(r.proxy_url == "http://u:p@h:1" for r in rows if r.state == "failed")


def _deleted_warnings(name: str) -> list[str]:
    """The warnings of deleting a new browser called ``name``."""
    created = run_console_script(
        "browser", "create", "--type", "chrome", "--name", name, "--desc", ""
    )
    ran = run_console_script("browser", "delete", created.answer["id"])
    assert ran.exit_code == 0, ran.stdout
    return [line for line in ran.stderr.splitlines() if line.startswith("WARNING")]


def test_a_session_registry_that_is_a_folder_is_named_so(tide_loom_home):
    path = session_registry_path()
    path.mkdir(parents=True)

    [warning] = _deleted_warnings("first")

    assert f"The session registry {path} is a folder, not a regular file" in warning
    assert "Move it aside" in warning and "belongs to you" not in warning
    path.rename(path.with_name("sessions.db.aside"))
    assert _deleted_warnings("second") == []


@pytest.mark.parametrize("content", [b"\0" * 8192, b"this is not SQLite " * 400])
def test_a_damaged_session_registry_says_so_and_how_to_recover(tide_loom_home, content):
    path = session_registry_path()
    path.parent.mkdir(parents=True)
    path.write_bytes(content)

    [warning] = _deleted_warnings("first")

    assert str(path) in warning and "damaged" in warning and "Move the file aside" in warning
    path.rename(path.with_name("sessions.db.damaged"))
    assert _deleted_warnings("second") == []
