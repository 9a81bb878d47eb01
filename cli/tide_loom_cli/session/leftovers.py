"""Ending what a session server left running when it died before it could stop its browser."""

from __future__ import annotations

from collections.abc import Iterable
from typing import NamedTuple

from tide_loom_cli.session.ending import end_recorded_process, end_session, is_recorded_process

_TERM_WAIT = 5.0


class RecordedProcess(NamedTuple):
    """A process as a runtime record names it: its pid and the start time recorded with it."""

    pid: int | None
    started: str | None


async def end_runtime_processes(processes: Iterable[RecordedProcess]) -> None:
    """End the recorded processes of one browser runtime (its browser, its gateway), each with
    the session it leads. A pid that now runs another process, or that was recorded without its
    start time, is left alone, and so is the session of one that has ended: nothing proves that
    its id still names the session that process led."""
    for process in dict.fromkeys(processes):
        if is_recorded_process(process.pid, process.started):
            assert process.pid is not None
            await end_session(process.pid, process.started, timeout=_TERM_WAIT)
        await end_recorded_process(process.pid, process.started, timeout=_TERM_WAIT)
