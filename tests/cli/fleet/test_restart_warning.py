"""The restart hint of `browser update` after a static proxy is bound: only for a browser that a
live session holds."""

from __future__ import annotations

import pytest
from tide_loom_cli import browser_liveness
from tide_loom_cli.browser_liveness import record_session_browser
from tide_loom_cli.enums import BrowserState

LOGGER = "tide_loom_cli.commands.fleet"
TAIL = (
    " has been bound, but it will take effect only after restart. Restart requires human "
    "confirmation. Ask the user to confirm before closing and reopening the browser."
)


def test_running_browser_names_its_session(fleet, live_pid, log_records):
    records = log_records(LOGGER)
    record_session_browser("work", "b1", pid=live_pid)
    assert fleet._static_proxy_restart_warning("b1", "Shop", 7) == (
        'Browser "Shop" (id=b1) is already running in session "work". Static proxy 7' + TAIL
    )
    assert records() == []


@pytest.mark.parametrize("state", [BrowserState.STARTING, "dead", None])
def test_no_warning_unless_running(fleet, live_pid, dead_pid, state, log_records):
    records = log_records(LOGGER)
    if state == "dead":
        record_session_browser("work", "b1", pid=dead_pid)
    elif state is not None:
        record_session_browser("work", "b1", pid=live_pid, state=state)
    assert fleet._static_proxy_restart_warning("b1", "Shop", 7) is None
    assert records() == []


@pytest.mark.parametrize("session", ["", None])
def test_running_without_a_session_name(fleet, monkeypatch, session):
    monkeypatch.setattr(
        browser_liveness, "get_browser_live_state_sync", lambda _id: (BrowserState.RUNNING, session)
    )
    assert fleet._static_proxy_restart_warning("b1", "Shop", 12) == (
        'Browser "Shop" (id=b1) is already running. Static proxy 12' + TAIL
    )


def _raising(_id):
    raise RuntimeError("lease store broken")


@pytest.mark.parametrize(
    "live_state",
    [
        _raising,
        lambda _id: (BrowserState.RUNNING, "s", "extra"),
        lambda _id: (BrowserState.RUNNING,),
    ],
)
def test_a_failed_inspection_gives_no_warning_and_one_debug_record(
    fleet, monkeypatch, live_state, log_records
):
    records = log_records(LOGGER)
    monkeypatch.setattr(browser_liveness, "get_browser_live_state_sync", live_state)
    assert fleet._static_proxy_restart_warning("b1", "Shop", 7) is None
    [record] = records()
    assert record.getMessage() == (
        "Unable to inspect browser live state for static proxy update: b1"
    )
    assert record.exc_info is not None
