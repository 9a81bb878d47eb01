"""Ending a process that a file recorded, and only that one.

A recorded pid is ours only while it runs the process recorded with it: its start time (and, for
a session server, its whole arguments) must still match. The process is held by a pid file
descriptor before it is checked, so between the check and the signals the number cannot pass to
another process; its end is awaited on that descriptor too.
"""

from __future__ import annotations

import asyncio
import contextlib
import os
import select
import signal
from collections.abc import Sequence

from tide_loom_kernel.infrastructure.runtime.process_util import runs_arguments, same_process

_KILL_WAIT = 5.0  # after SIGKILL the kernel ends a process at once; this only bounds the wait
_EXIT_POLL = 0.05


def is_recorded_process(
    pid: int | None, started: str | None, arguments: Sequence[str] = ()
) -> bool:
    """Whether ``pid`` still runs the process recorded with start time ``started`` and, when
    given, with ``arguments`` as whole words of its command line."""
    if not same_process(pid, started):
        return False
    assert pid is not None
    return not arguments or runs_arguments(pid, arguments)


async def end_recorded_process(
    pid: int | None, started: str | None, *, arguments: Sequence[str] = (), timeout: float
) -> bool:
    """SIGTERM, then SIGKILL after ``timeout`` seconds, the process recorded as ``pid`` with
    start time ``started`` (and ``arguments``); returns whether it was that process.

    Any other process, a pid recorded without its start time included, is left alone.
    """
    if pid is None or isinstance(pid, bool) or pid <= 0:
        return False
    try:
        pidfd = os.pidfd_open(pid)
    except ProcessLookupError:
        return False
    except OSError:  # no pid descriptors here: check again before each signal
        return await _end_by_pid(pid, started, arguments, timeout)
    try:
        if not is_recorded_process(pid, started, arguments):
            return False
        await _terminate(pidfd, timeout)
        return True
    finally:
        os.close(pidfd)


async def await_asked_end(pidfd: int, timeout: float) -> None:
    """Wait up to ``timeout`` seconds for the process held by ``pidfd``, which was asked to stop,
    to end; one still there then is ended: SIGTERM, then SIGKILL."""
    if not await _ended(pidfd, timeout):
        await _terminate(pidfd, timeout)


def has_ended(pidfd: int) -> bool:
    """Whether the process held by ``pidfd`` has ended (its descriptor is readable)."""
    poller = select.poll()
    poller.register(pidfd, select.POLLIN)
    return bool(poller.poll(0))


async def _terminate(pidfd: int, timeout: float) -> None:
    if _signal(pidfd, signal.SIGTERM) and not await _ended(pidfd, timeout):
        if _signal(pidfd, signal.SIGKILL):
            await _ended(pidfd, _KILL_WAIT)


def _signal(pidfd: int, signum: signal.Signals) -> bool:
    """False when the process has ended already."""
    try:
        signal.pidfd_send_signal(pidfd, signum)
    except ProcessLookupError:
        return False
    return True


async def _ended(pidfd: int, timeout: float) -> bool:
    """Whether the process ends within ``timeout`` seconds (its descriptor becomes readable)."""
    loop = asyncio.get_running_loop()
    ended = loop.create_future()
    loop.add_reader(pidfd, lambda: ended.done() or ended.set_result(None))
    try:
        async with asyncio.timeout(timeout):
            await ended
        return True
    except TimeoutError:
        return False
    finally:
        loop.remove_reader(pidfd)


async def _end_by_pid(
    pid: int, started: str | None, arguments: Sequence[str], timeout: float
) -> bool:
    if not is_recorded_process(pid, started, arguments):
        return False
    loop = asyncio.get_running_loop()
    for signum, wait in ((signal.SIGTERM, timeout), (signal.SIGKILL, _KILL_WAIT)):
        if not is_recorded_process(pid, started, arguments):
            return True
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signum)
        deadline = loop.time() + wait
        while is_recorded_process(pid, started, arguments) and loop.time() < deadline:
            await asyncio.sleep(_EXIT_POLL)
    return True
