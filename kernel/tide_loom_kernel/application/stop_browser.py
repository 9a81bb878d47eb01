"""Ending browser, gateway and relay processes."""

from __future__ import annotations

import asyncio
import os
import signal

from tide_loom_kernel.infrastructure.runtime.process_util import pid_exists

_TERM_WAIT_SECONDS = 5.0
_POLL_INTERVAL = 0.1


async def _kill_process(pid: int | None, *, timeout: float = _TERM_WAIT_SECONDS) -> bool:
    """SIGTERM, then SIGKILL when the process is still alive after ``timeout`` seconds.

    Returns whether the process is gone. A pid that is none or not positive is ignored: such a
    value would signal a process group, not one process.
    """
    if pid is None or isinstance(pid, bool) or pid <= 0:
        return True
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return True
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while loop.time() < deadline:
        if not pid_exists(pid):
            return True
        await asyncio.sleep(_POLL_INTERVAL)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        return True
    for _ in range(10):
        if not pid_exists(pid):
            return True
        await asyncio.sleep(_POLL_INTERVAL)
    return not pid_exists(pid)
