"""Waiting for something another process, thread or task does, within a bound.

One loop, two faces: `eventually` awaits between checks (an async test, whose event loop must
go on running), `wait_until` sleeps (a plain thread, or a test whose command line runs its own
event loops). The bound guards against a hang only; it is never a measurement.

    await eventually(lambda: log.exists())
    wait_until(lambda: not pid_exists(pid), timeout=30)

A wait for something the test is about to cause counts from before it, so an earlier
occurrence does not already satisfy it:

    listed = grown(lambda: len(server.received("browser_list")))
    start_the_command()
    wait_until(listed)
"""

from __future__ import annotations

import asyncio
import time
from collections.abc import Callable, Iterator
from typing import Any

# Generous: a loaded machine starts a process in seconds; a wait ends on its event, not on this.
DEFAULT_TIMEOUT = 60.0
DEFAULT_PAUSE = 0.02


def grown(count: Callable[[], int]) -> Callable[[], bool]:
    """A check that holds once `count()` is above what it is now."""
    before = count()
    return lambda: count() > before


def pauses(
    check: Callable[[], object],
    timeout: float = DEFAULT_TIMEOUT,
    *,
    what: str | None = None,
    pause: float = DEFAULT_PAUSE,
) -> Iterator[float]:
    """The pause to take after each failed check, until `check()` is true; TimeoutError naming
    `what` (else the check) once `timeout` seconds have gone by."""
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise TimeoutError(f"still not true after {timeout} s: {what or check}")
        yield pause


async def eventually(check: Callable[[], object], *args: Any, **options: Any) -> None:
    """Return once `check()` is true, awaiting each pause (further arguments as `pauses`)."""
    for pause in pauses(check, *args, **options):
        await asyncio.sleep(pause)


def wait_until(check: Callable[[], object], *args: Any, **options: Any) -> None:
    """Return once `check()` is true, sleeping through each pause (further arguments as
    `pauses`)."""
    for pause in pauses(check, *args, **options):
        time.sleep(pause)
