"""Ending a process, the one way every caller of the host ends one: asked to close where the
caller has a way to ask (a browser over DevTools, a session server over its socket), then
SIGTERM, then SIGKILL, each step followed by a bounded wait for its end (``EndWaits``).

A stopped process (SIGSTOP, a frozen browser) acts on no signal but SIGKILL until it is
continued, so SIGCONT goes with every SIGTERM: it ends as asked, at once, rather than after
the whole SIGTERM wait.

A pid read from a record is signalled only while it runs the process recorded with it (its
start time and, where given, words of its command line). It is held by a pid descriptor before
that is checked, so the number cannot pass to another process between the check and the
signals; without pid descriptors the check is taken again before each signal.
"""

from __future__ import annotations

import asyncio
import contextlib
import logging
import os
import select
import signal
from collections.abc import Awaitable, Callable, Sequence
from dataclasses import dataclass
from typing import Any, Protocol

from tide_loom_kernel.infrastructure.runtime.process_util import runs_arguments, same_process

logger = logging.getLogger(__name__)

_EXIT_POLL = 0.05  # only where no pid descriptor tells of the end


@dataclass(frozen=True, slots=True)
class EndWaits:
    """The longest wait, in seconds, after each step of an end."""

    close: float = 5.0  # a browser asked to close saves its profile and ends well within it
    term: float = 5.0
    kill: float = 5.0  # the kernel ends a process at once on SIGKILL; this only bounds the wait

    @classmethod
    def each(cls, seconds: float) -> EndWaits:
        return cls(close=seconds, term=seconds, kill=seconds)


DEFAULT_WAITS = EndWaits()


AskToEnd = Callable[[], Awaitable[Any]]


class Ending(Protocol):
    """What is being ended: one process, or a group of them found anew at each step."""

    def hold(self) -> bool:
        """Take hold of what is to be signalled now; false when nothing of it is left."""

    def send(self, signum: signal.Signals) -> None:
        """Signal what is held; what has ended meanwhile is passed over."""

    async def ended_within(self, seconds: float) -> bool:
        """Whether all that is held ends within ``seconds``."""

    def release(self) -> None:
        """Let go of what is held."""


# The last SIGKILL round takes what forked while the first was on its way.
def _rounds(waits: EndWaits) -> tuple[tuple[signal.Signals, float], ...]:
    return (
        (signal.SIGTERM, waits.term),
        (signal.SIGKILL, waits.kill),
        (signal.SIGKILL, waits.kill),
    )


async def end_process(
    target: Ending, waits: EndWaits = DEFAULT_WAITS, *, ask: AskToEnd | None = None
) -> None:
    """End ``target``: asked first by ``ask`` where given (then awaited within ``waits.close``),
    then SIGCONT and SIGTERM, then SIGKILL, each followed by its wait."""
    try:
        if ask is not None and target.hold() and await _ends_when_asked(target, ask, waits.close):
            return
        for signum, wait in _rounds(waits):
            if not target.hold():
                return
            # SIGCONT first: a signal through a handle reaps a process that has ended (Popen
            # polls before it signals), which would take its exit status from its owner.
            if signum == signal.SIGTERM:
                target.send(signal.SIGCONT)
            target.send(signum)
            await target.ended_within(wait)
    finally:
        target.release()


async def ends_when_asked(target: Ending, ask: AskToEnd, within: float) -> bool:
    """The first step of ``end_process`` alone, for a caller that ends ``target`` another way
    if it does not end: whether it ended within ``within`` seconds of being asked."""
    try:
        return target.hold() and await _ends_when_asked(target, ask, within)
    finally:
        target.release()


async def _ends_when_asked(target: Ending, ask: AskToEnd, within: float) -> bool:
    loop = asyncio.get_running_loop()
    deadline = loop.time() + within
    try:
        async with asyncio.timeout_at(deadline):
            await ask()
    except (OSError, TimeoutError) as exc:
        logger.info("%s could not be asked to end (%s): ending it", target, exc or "no answer")
        return False
    if await target.ended_within(max(0.0, deadline - loop.time())):
        return True
    logger.info("%s did not end when asked: ending it", target)
    return False


class HeldProcess:
    """The process a pid descriptor holds (the caller's to close)."""

    def __init__(self, pidfd: int, pid: int | None = None) -> None:
        self._pidfd = pidfd
        self._pid = pid

    def __str__(self) -> str:
        return f"Process {self._pid}"

    def hold(self) -> bool:
        return not has_ended(self._pidfd)

    def send(self, signum: signal.Signals) -> None:
        with contextlib.suppress(ProcessLookupError):
            signal.pidfd_send_signal(self._pidfd, signum)

    async def ended_within(self, seconds: float) -> bool:
        return await ended_within(self._pidfd, seconds)

    def release(self) -> None:
        pass


class ProvenPid:
    """A pid signalled by its number while ``proven()`` says it is still the process meant:
    where there are no pid descriptors."""

    def __init__(self, pid: int, proven: Callable[[], bool]) -> None:
        self._pid = pid
        self._proven = proven

    def __str__(self) -> str:
        return f"Process {self._pid}"

    def hold(self) -> bool:
        return self._proven()

    def send(self, signum: signal.Signals) -> None:
        if self._proven():
            with contextlib.suppress(ProcessLookupError):
                os.kill(self._pid, signum)

    async def ended_within(self, seconds: float) -> bool:
        loop = asyncio.get_running_loop()
        deadline = loop.time() + seconds
        while self._proven():
            if loop.time() >= deadline:
                return False
            await asyncio.sleep(_EXIT_POLL)
        return True

    def release(self) -> None:
        pass


class LaunchedProcess:
    """A process this one launched, through its handle (an asyncio process, or one with its
    ``pid``, ``returncode``, ``send_signal``, ``kill`` and awaitable ``wait``): a handle never
    signals a pid that has passed on. SIGKILL goes through the handle's ``kill``, which for a
    session leader's handle ends its process group."""

    def __init__(self, process: Any) -> None:
        self._process = process

    def __str__(self) -> str:
        return f"Process {self._process.pid}"

    def hold(self) -> bool:
        return self._process.returncode is None

    def send(self, signum: signal.Signals) -> None:
        with contextlib.suppress(ProcessLookupError):
            if signum == signal.SIGKILL:
                self._process.kill()
            else:
                self._process.send_signal(signum)

    async def ended_within(self, seconds: float) -> bool:
        try:
            await asyncio.wait_for(self._process.wait(), seconds)
        except TimeoutError:
            return False
        return True

    def release(self) -> None:
        pass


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
    pid: int | None,
    started: str | None,
    *,
    arguments: Sequence[str] = (),
    waits: EndWaits = DEFAULT_WAITS,
    ask: AskToEnd | None = None,
) -> bool:
    """End (see ``end_process``) the process recorded as ``pid`` with start time ``started``
    (and ``arguments``); returns whether it was that process. Any other process, a pid recorded
    without its start time included, is left alone."""
    if pid is None or isinstance(pid, bool) or pid <= 0:
        return False

    def proven() -> bool:
        return is_recorded_process(pid, started, arguments)

    try:
        pidfd = os.pidfd_open(pid)
    except ProcessLookupError:
        return False
    except OSError:  # no pid descriptors here: proven again before each signal
        if not proven():
            return False
        await end_process(ProvenPid(pid, proven), waits, ask=ask)
        return True
    try:
        if not proven():
            return False
        await end_process(HeldProcess(pidfd, pid), waits, ask=ask)
        return True
    finally:
        os.close(pidfd)


def has_ended(pidfd: int) -> bool:
    """Whether the process held by ``pidfd`` has ended (its descriptor is readable)."""
    poller = select.poll()
    poller.register(pidfd, select.POLLIN)
    return bool(poller.poll(0))


async def ended_within(pidfd: int, seconds: float) -> bool:
    """Whether the process held by ``pidfd`` ends within ``seconds``."""
    loop = asyncio.get_running_loop()
    ended = loop.create_future()
    loop.add_reader(pidfd, lambda: ended.done() or ended.set_result(None))
    try:
        async with asyncio.timeout(seconds):
            await ended
        return True
    except TimeoutError:
        return False
    finally:
        loop.remove_reader(pidfd)
