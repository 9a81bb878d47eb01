"""A browser's live state, its sessions, and the idle check before it is changed."""

from __future__ import annotations

from types import SimpleNamespace

import pytest
from tide_loom_cli.browser_liveness import (
    enrich_browsers_with_live_state_sync,
    get_browser_live_state_sync,
    list_sessions_by_browser_sync,
    record_session_browser,
    validate_browser_idle_sync,
)
from tide_loom_cli.enums import BrowserState
from tide_loom_cli.registry import RegistryBrowserRunningError

RUNNING, STARTING, STOPPED = BrowserState.RUNNING, BrowserState.STARTING, BrowserState.STOPPED


@pytest.mark.parametrize(
    "leases, state",
    [
        ([], (STOPPED, None)),
        ([("s1", "b1", "live", RUNNING)], (RUNNING, "s1")),
        ([("s1", "b1", "dead", RUNNING)], (STOPPED, None)),
        ([("s1", "b2", "live", RUNNING)], (STOPPED, None)),
        ([("a", "b1", "live", STARTING), ("b", "b1", "live", RUNNING)], (RUNNING, "b")),
        ([("a", "b1", "live", STARTING)], (STARTING, "a")),
    ],
)
def test_live_state_comes_from_live_leases(live_pid, dead_pid, leases, state):
    for session, browser_id, process, lease_state in leases:
        pid = live_pid if process == "live" else dead_pid
        record_session_browser(session, browser_id, pid=pid, state=lease_state)
    assert get_browser_live_state_sync("b1") == state


def test_a_listing_reads_the_leases_once_for_all_browsers(live_pid, dead_pid):
    record_session_browser("work", "b1", pid=live_pid)
    record_session_browser("play", "b1", pid=live_pid)
    record_session_browser("gone", "b2", pid=dead_pid)
    browsers = [SimpleNamespace(id="b1"), SimpleNamespace(id="b2")]
    assert enrich_browsers_with_live_state_sync(browsers) == [
        (browsers[0], RUNNING, "play"),
        (browsers[1], STOPPED, None),
    ]
    assert list_sessions_by_browser_sync() == {"b1": ["play", "work"]}


def test_the_idle_check_names_the_session_that_holds_the_browser(live_pid):
    validate_browser_idle_sync("b1", "shop")
    record_session_browser("work", "b1", pid=live_pid)
    with pytest.raises(RegistryBrowserRunningError) as busy:
        validate_browser_idle_sync("b1", "shop")
    assert busy.value.message == (
        'Browser "shop" (id=b1) is running in session "work". Close that session, then run the '
        "command again. To close it: tide-loom session close work"
    )
