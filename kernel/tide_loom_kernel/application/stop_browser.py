"""Ending a browser's, gateway's or relay's process by its recorded pid."""

from __future__ import annotations

from tide_loom_kernel.infrastructure.runtime.ending import (
    DEFAULT_WAITS,
    EndWaits,
    end_recorded_process,
)


async def _kill_process(
    pid: int | None, started: str | None = None, *, waits: EndWaits = DEFAULT_WAITS
) -> bool:
    """End the process recorded as ``pid`` with start time ``started`` (SIGTERM, then SIGKILL;
    see ``end_recorded_process``); returns whether it was that process.

    A pid alone proves nothing (it may have passed to any process since it was recorded): one
    given without its start time, or whose start time no longer matches, is left alone.
    """
    return await end_recorded_process(pid, started, waits=waits)
