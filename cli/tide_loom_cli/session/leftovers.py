"""Ending what a session server left running when it died before it could stop its browser."""

from __future__ import annotations

from collections.abc import Iterable
from typing import NamedTuple

from tide_loom_cli.session.ending import end_recorded_process

_TERM_WAIT = 5.0


class RecordedProcess(NamedTuple):
    """A process as a runtime record names it: its pid and the start time recorded with it."""

    pid: int | None
    started: str | None


async def end_runtime_processes(processes: Iterable[RecordedProcess]) -> None:
    """End the recorded processes of one browser runtime (its browser, its gateway). A pid that
    now runs another process, or that was recorded without its start time, is left alone."""
    for process in dict.fromkeys(processes):
        await end_recorded_process(process.pid, process.started, timeout=_TERM_WAIT)
