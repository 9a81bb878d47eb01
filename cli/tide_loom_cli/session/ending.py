"""Ending a process that a file recorded, and only that one; and a launched process's session,
everything it started with it.

A recorded pid is ours only while it runs the process recorded with it: its start time (and, for
a session server, its whole arguments) must still match. The process is held by a pid file
descriptor before it is checked, so between the check and the signals the number cannot pass to
another process; its end is awaited on that descriptor too.

A browser or gateway is launched as the leader of a session of its own, which its children
inherit (a browser's are a dozen processes); ending the leader alone leaves them running. The
session's members are found in /proc by their session id (the leader's pid) and a start no
earlier than the leader's, each held by a pid descriptor and checked again once held. Linux
gives a pid to no new process while any process still uses it as its session id, so the members
found are the leader's own; only once the last one has ended could the id pass to another
session.
"""

from __future__ import annotations

import asyncio
import contextlib
import os
import select
import signal
from collections.abc import Sequence

from tide_loom_kernel.infrastructure.runtime.process_util import (
    process_session,
    runs_arguments,
    same_process,
)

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


async def end_session(leader: int, started: str | None, *, timeout: float) -> bool:
    """SIGTERM, then SIGKILL after ``timeout`` seconds, every live process of the session that
    process ``leader``, started at ``started``, leads (itself included while it runs).

    False where the members cannot be told (no start time, no /proc, no pid descriptors): the
    caller then ends the leader alone, by what it holds of it.
    """
    if not started or not started.isdigit():
        return False
    since = int(started)
    # A second SIGKILL round takes what forked while the first was on its way.
    for signum, wait in (
        (signal.SIGTERM, timeout),
        (signal.SIGKILL, _KILL_WAIT),
        (signal.SIGKILL, _KILL_WAIT),
    ):
        members = _held_members(leader, since)
        if members is None:
            return False
        if not members:
            return True
        try:
            for pidfd in members:
                _signal(pidfd, signum)
            await asyncio.gather(*(_ended(pidfd, wait) for pidfd in members))
        finally:
            for pidfd in members:
                os.close(pidfd)
    return True


def _held_members(session_id: int, since: int) -> list[int] | None:
    """Pid descriptors of the live processes of session ``session_id`` that started at tick
    ``since`` or later; none where /proc or pid descriptors are not to be had."""
    try:
        names = os.listdir("/proc")
    except OSError:
        return None
    leader = process_session(session_id)
    if leader is not None and leader[1] != since:
        # The leader's pid runs another process: it passed on once the session had no member
        # left, so a session of that id now is another one.
        return []
    held: list[int] = []
    for name in names:
        if not name.isdigit():
            continue
        pid = int(name)
        seen = process_session(pid)
        if seen is None or seen[0] != session_id or seen[1] < since:
            continue
        try:
            pidfd = os.pidfd_open(pid)
        except ProcessLookupError:
            continue
        except OSError:
            for other in held:
                os.close(other)
            return None
        if process_session(pid) != seen:  # it ended before it was held: not that process
            os.close(pidfd)
            continue
        held.append(pidfd)
    return held


async def await_asked_end(pidfd: int, timeout: float) -> None:
    """Wait up to ``timeout`` seconds for the process held by ``pidfd``, which was asked to stop,
    to end; one still there then is ended: SIGTERM, then SIGKILL."""
    if not await _ended(pidfd, timeout):
        await _terminate(pidfd, timeout)


async def has_ended_within(pidfd: int, timeout: float) -> bool:
    """Whether the process held by ``pidfd`` ends within ``timeout`` seconds."""
    return await _ended(pidfd, timeout)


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
