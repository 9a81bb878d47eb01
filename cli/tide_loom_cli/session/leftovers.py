"""Ending what a session server left running when it died before it could stop its browser."""

from __future__ import annotations

from collections.abc import Iterable

from tide_loom_kernel.application.stop_browser import _kill_process
from tide_loom_kernel.infrastructure.runtime.process_util import process_mentions


async def end_runtime_processes(
    pids: Iterable[int | None], *, runtime_id: str, browser_id: str
) -> None:
    """End the recorded processes of one browser runtime (its browser names the runtime id on
    its command line, its gateway and relay the browser id); a pid that now runs something
    else is left alone."""
    for pid in dict.fromkeys(pids):
        if process_mentions(pid, runtime_id, browser_id):
            await _kill_process(pid)
