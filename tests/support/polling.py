"""Waiting for something another process, thread or task does, within a bound.

One loop, two faces: `eventually` awaits between checks (an async test, whose event loop must
go on running), `wait_until` sleeps (a plain thread, or a test whose command line runs its own
event loops). The bound guards against a hang only; it is never a measurement.

    await eventually(lambda: log.exists())
    wait_until(lambda: not pid_exists(pid), timeout=30)
"""

from __future__ import annotations

import asyncio
import time
from collections.abc import Callable, Iterator

DEFAULT_TIMEOUT = 10.0
DEFAULT_PAUSE = 0.02


def _pauses(check: Callable[[], object], timeout: float, what: str | None) -> Iterator[None]:
    """One step per failed check, until `check()` is true; TimeoutError naming `what` (else the
    check) once `timeout` seconds have gone by."""
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise TimeoutError(f"still not true after {timeout} s: {what or check}")
        yield


async def eventually(
    check: Callable[[], object],
    timeout: float = DEFAULT_TIMEOUT,
    *,
    what: str | None = None,
    pause: float = DEFAULT_PAUSE,
) -> None:
    """Return once `check()` is true, awaiting `pause` seconds between checks."""
    for _ in _pauses(check, timeout, what):
        await asyncio.sleep(pause)


def wait_until(
    check: Callable[[], object],
    timeout: float = DEFAULT_TIMEOUT,
    *,
    what: str | None = None,
    pause: float = DEFAULT_PAUSE,
) -> None:
    """Return once `check()` is true, sleeping `pause` seconds between checks."""
    for _ in _pauses(check, timeout, what):
        time.sleep(pause)
