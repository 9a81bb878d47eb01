"""Session leases: a session holds a browser while the lease's process lives."""

from __future__ import annotations

import json
import logging
import stat

import pytest
from tide_loom_cli.browser_liveness.leases import (
    SessionLease,
    clear_session,
    live_leases,
    record_session_browser,
    sessions_dir,
)
from tide_loom_cli.enums import BrowserState
from tide_loom_cli.registry import RegistryInvalidParamError
from tide_loom_kernel.infrastructure.runtime.process_util import process_start_time


def test_a_lease_counts_while_its_process_lives(live_pid, dead_pid):
    path = record_session_browser("work", "b1", pid=live_pid)
    record_session_browser("crashed", "b2", pid=dead_pid, state=BrowserState.STARTING)
    assert live_leases() == [SessionLease("work", "b1", live_pid, BrowserState.RUNNING)]
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert stat.S_IMODE(sessions_dir().stat().st_mode) == 0o700
    assert clear_session("work", pid=live_pid, started=process_start_time(live_pid)) is True
    assert clear_session("work", pid=live_pid, started=process_start_time(live_pid)) is False
    assert live_leases() == []


def test_a_lease_of_an_earlier_boot_counts_for_nothing(live_pid):
    """Its pid and start time may name a process of this boot that merely took them."""
    path = record_session_browser("work", "b1", pid=live_pid)
    path.write_text(json.dumps(json.loads(path.read_text()) | {"boot_id": "an-earlier-boot"}))
    assert live_leases() == []


def test_a_session_holds_one_browser_at_a_time(live_pid):
    record_session_browser("work", "b1", pid=live_pid)
    record_session_browser("work", "b2", pid=live_pid)
    assert [lease.browser_id for lease in live_leases()] == ["b2"]


def test_unreadable_leases_are_skipped_with_a_warning(live_pid, caplog):
    record_session_browser("good", "b1", pid=live_pid)
    (sessions_dir() / "broken.json").write_text("{not json")
    (sessions_dir() / "partial.json").write_text('{"session_name": "partial"}')
    with caplog.at_level(logging.WARNING, logger="tide_loom_cli.browser_liveness.leases"):
        assert [lease.session_name for lease in live_leases()] == ["good"]
    assert len(caplog.records) == 2


def test_no_sessions_yet():
    assert live_leases() == []


@pytest.mark.parametrize("name", ["", ".", "..", "a/b", "../escape"])
def test_session_names_must_be_plain(live_pid, name):
    with pytest.raises(RegistryInvalidParamError):
        record_session_browser(name, "b1", pid=live_pid)
    assert not sessions_dir().exists()
