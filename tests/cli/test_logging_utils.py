"""Timing records of the command side."""

from __future__ import annotations

import logging

from support.recorders import perf_steps
from tide_loom_cli.logging_utils import log_perf

FORMAT = "Command daemon browser.open performance %s"


def test_a_record_carries_its_fields_as_they_were(log_records):
    records = log_records("test.perf")
    fields = {"stage": "open_params", "elapsed_ms": 1.5, "session_name": "work"}

    log_perf(logging.getLogger("test.perf"), FORMAT, fields)
    fields["session_name"] = "changed later"

    [record] = records()
    assert record.levelno == logging.DEBUG
    assert record.getMessage() == (
        "Command daemon browser.open performance "
        "{'stage': 'open_params', 'elapsed_ms': 1.5, 'session_name': 'work'}"
    )
    assert record.perf_fields["session_name"] == "work"
    assert perf_steps(records()) == ["open_params"]
