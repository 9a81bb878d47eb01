"""Logs that keep the recent runs only. A log that every run of a name appends to would grow
with each run: as a run begins, the log of the run before becomes ``<log>.1`` (replacing the
one before that), and the new run writes a fresh log."""

from __future__ import annotations

import contextlib
import os
from pathlib import Path

PREVIOUS_RUN_SUFFIX = ".1"


def previous_run_log(log: Path) -> Path:
    """Where the log of the run before the latest one is kept."""
    return log.with_name(log.name + PREVIOUS_RUN_SUFFIX)


def begin_run_log(log: Path) -> None:
    """Before a run that writes ``log`` starts (one run of the name at a time, as its caller
    ensures): the log of the run before becomes ``previous_run_log(log)``. A rename moves names
    only: a link in the log's place is renamed, never written through."""
    with contextlib.suppress(FileNotFoundError):
        os.replace(log, previous_run_log(log))
