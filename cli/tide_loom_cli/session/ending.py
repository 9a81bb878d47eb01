"""How a session server's browser and gateway end, each with everything it started: the browser
asked to close over DevTools where it serves them (so it saves its profile), then every process
of its session SIGTERM, then SIGKILL (``end_process``, with the server's waits).

A browser or gateway is launched as the leader of a session of its own, which its children
inherit (a browser's are a dozen processes); ending the leader alone leaves them running. The
session's members are found in /proc by their session id (the leader's pid) and a start no
earlier than the leader's, each held by a pid descriptor and checked again once held; they are
found anew before each signal, so what forked meanwhile is ended too. Linux gives a pid to no
new process while any process still uses it as its session id, so the members found are the
leader's own; only once the last one has ended could the id pass to another session.
"""

from __future__ import annotations

import asyncio
import contextlib
import os
import signal
from typing import Any

from tide_loom_kernel.infrastructure.runtime.ending import (
    DEFAULT_WAITS,
    AskToEnd,
    EndWaits,
    LaunchedProcess,
    end_process,
    ended_within,
    ends_when_asked,
)
from tide_loom_kernel.infrastructure.runtime.process_util import (
    process_session,
    process_start_time,
)


class SessionMembers:
    """The live processes of the session that process ``leader``, started at tick ``since``,
    leads (itself included while it runs)."""

    def __init__(self, leader: int, since: int) -> None:
        self._leader = leader
        self._since = since
        self._held: list[int] = []

    @classmethod
    def of(cls, leader: int, started: str | None) -> SessionMembers | None:
        """None where the members cannot be told (no start time, no /proc, no pid
        descriptors): the caller then ends the leader alone, by what it holds of it."""
        if not started or not started.isdigit():
            return None
        members = _held_members(leader, int(started))
        if members is None:
            return None
        _close_all(members)
        return cls(leader, int(started))

    def __str__(self) -> str:
        return f"The session of process {self._leader}"

    def hold(self) -> bool:
        self.release()
        self._held = _held_members(self._leader, self._since) or []
        return bool(self._held)

    def send(self, signum: signal.Signals) -> None:
        for pidfd in self._held:
            with contextlib.suppress(ProcessLookupError):
                signal.pidfd_send_signal(pidfd, signum)

    async def ended_within(self, seconds: float) -> bool:
        ended = await asyncio.gather(*(ended_within(pidfd, seconds) for pidfd in self._held))
        return all(ended)

    def release(self) -> None:
        held, self._held = self._held, []
        _close_all(held)


async def end_session(leader: int, started: str | None, *, waits: EndWaits = DEFAULT_WAITS) -> bool:
    """End every live process of the session that process ``leader``, started at ``started``,
    leads; false where they cannot be told (see ``SessionMembers.of``)."""
    members = SessionMembers.of(leader, started)
    if members is None:
        return False
    await end_process(members, waits)
    return True


async def end_launched(
    process: Any,
    started: str | None,
    *,
    waits: EndWaits = DEFAULT_WAITS,
    ask: AskToEnd | None = None,
) -> None:
    """End a process this server launched in a session of its own, with that session; asked
    first by ``ask`` where given, its end awaited within ``waits.close`` (the leader's: its
    children end with it or are signalled next)."""
    if process is None:
        return
    if process.returncode is None:
        started = started or process_start_time(process.pid)
        if ask is not None:
            await ends_when_asked(LaunchedProcess(process), ask, waits.close)
    members = SessionMembers.of(process.pid, started)
    await end_process(LaunchedProcess(process) if members is None else members, waits)
    with contextlib.suppress(TimeoutError):
        await asyncio.wait_for(process.wait(), waits.kill)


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
            _close_all(held)
            return None
        if process_session(pid) != seen:  # it ended before it was held: not that process
            os.close(pidfd)
            continue
        held.append(pidfd)
    return held


def _close_all(pidfds: list[int]) -> None:
    for pidfd in pidfds:
        os.close(pidfd)
