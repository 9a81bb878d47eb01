"""The open handler's timing records and its package prefetch trigger."""

from __future__ import annotations

import logging
from types import SimpleNamespace

import pytest

MODULE = "tide_loom_cli.command_daemon.portal"


def clock(now: float) -> SimpleNamespace:
    return SimpleNamespace(perf_counter=lambda: now)


@pytest.mark.parametrize(
    ("start", "now", "expected"),
    [(1.0, 1.0123456, 12.346), (2.0, 2.0, 0.0), (0.5, 3.0, 2500.0), (5.0, 4.0, -1000.0)],
)
def test_elapsed_ms_rounds_to_three_places(portal, monkeypatch, start, now, expected):
    monkeypatch.setattr(portal, "time", clock(now))
    assert portal._elapsed_ms(start) == pytest.approx(expected, abs=1e-9)


def test_log_perf_hands_stage_elapsed_and_extras_in_order(portal, monkeypatch):
    calls = []
    monkeypatch.setattr(portal, "time", clock(3.0))
    monkeypatch.setattr(portal, "log_perf", lambda *args: calls.append(args))
    assert portal._log_perf("browser_key", 2.0, session_name="work", browser_key="k") is None
    [(logger, message, fields)] = calls
    assert logger is portal.logger
    assert message == "Command daemon browser.open performance %s"
    assert list(fields.items()) == [
        ("stage", "browser_key"),
        ("elapsed_ms", 1000.0),
        ("session_name", "work"),
        ("browser_key", "k"),
    ]


def test_an_extra_field_overwrites_a_leading_one(portal, monkeypatch):
    calls = []
    monkeypatch.setattr(portal, "log_perf", lambda *args: calls.append(args))
    portal._log_perf("s", 0.0, elapsed_ms="given")
    assert calls[0][2] == {"stage": "s", "elapsed_ms": "given"}


def test_log_perf_writes_through_the_host(portal, caplog):
    caplog.set_level(logging.DEBUG, logger=MODULE)
    portal._log_perf("open_params", portal.time.perf_counter(), ok=None)
    [record] = [r for r in caplog.records if r.name == MODULE]
    assert record.perf_step == "open_params"
    assert list(record.perf_fields) == ["stage", "elapsed_ms", "ok"]
    assert record.getMessage().startswith("Command daemon browser.open performance {")


def test_a_host_logging_failure_reaches_the_caller(portal, monkeypatch):
    def broken(*args):
        raise RuntimeError("log sink gone")

    monkeypatch.setattr(portal, "log_perf", broken)
    with pytest.raises(RuntimeError, match="log sink gone"):
        portal._log_perf("s", 0.0)


def test_prefetch_trigger_calls_the_host_once(portal, monkeypatch):
    calls = []
    monkeypatch.setattr(portal, "trigger_package_prefetch_once", lambda: calls.append(()) or 5)
    assert portal._trigger_package_prefetch_for_open() is None
    assert calls == [()]


def test_a_failing_prefetch_is_logged_and_dropped(portal, monkeypatch, caplog):
    def broken():
        raise OSError("cache dir gone")

    caplog.set_level(logging.DEBUG, logger=MODULE)
    monkeypatch.setattr(portal, "trigger_package_prefetch_once", broken)
    assert portal._trigger_package_prefetch_for_open() is None
    [record] = [r for r in caplog.records if r.name == MODULE]
    assert record.levelno == logging.DEBUG
    assert record.getMessage() == "Failed to trigger package prefetch for browser open"
    assert isinstance(record.exc_info[1], OSError)


def test_a_base_exception_of_the_prefetch_passes(portal, monkeypatch):
    class Stop(BaseException):
        pass

    def stopping():
        raise Stop

    monkeypatch.setattr(portal, "trigger_package_prefetch_once", stopping)
    with pytest.raises(Stop):
        portal._trigger_package_prefetch_for_open()
