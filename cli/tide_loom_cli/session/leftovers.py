"""Ending what a session server left running when it died before it could stop its browser."""

from __future__ import annotations

import os
from collections.abc import Iterable
from typing import NamedTuple

from tide_loom_kernel.infrastructure.browser.devtools import ask_browser_to_close
from tide_loom_kernel.infrastructure.runtime.ending import (
    DEFAULT_WAITS,
    EndWaits,
    HeldProcess,
    end_recorded_process,
    ends_when_asked,
    is_recorded_process,
)
from tide_loom_kernel.infrastructure.runtime.port_owner import (
    PortOwnership,
    loopback_port_ownership,
)

from tide_loom_cli.session.ending import end_session


class RecordedProcess(NamedTuple):
    """A process as a runtime record names it: its pid and the start time recorded with it."""

    pid: int | None
    started: str | None


async def end_runtime_processes(
    processes: Iterable[RecordedProcess], *, waits: EndWaits = DEFAULT_WAITS
) -> None:
    """End the recorded processes of one browser runtime (its browser, its gateway), each with
    the session it leads. A pid that now runs another process, or that was recorded without its
    start time, is left alone, and so is the session of one that has ended: nothing proves that
    its id still names the session that process led."""
    for process in dict.fromkeys(processes):
        if is_recorded_process(process.pid, process.started):
            assert process.pid is not None
            await end_session(process.pid, process.started, waits=waits)
        await end_recorded_process(process.pid, process.started, waits=waits)


async def ask_recorded_browser_to_close(
    browser: RecordedProcess, devtools_port: int | None, *, waits: EndWaits = DEFAULT_WAITS
) -> None:
    """``Browser.close`` on the recorded browser's DevTools port, so it saves its profile (its
    cookies), and its end awaited, within ``waits.close``: for a browser whose session server
    is about to be killed, which would end it without that. Only while the pid is provably the
    recorded browser, and the port is served by it."""
    if not devtools_port or browser.pid is None:
        return
    try:
        pidfd = os.pidfd_open(browser.pid)
    except OSError:
        return  # gone, or no pid descriptors: it is ended as it is
    try:
        if not is_recorded_process(browser.pid, browser.started):
            return
        if loopback_port_ownership(devtools_port, browser.pid) is not PortOwnership.OWNED:
            return
        await ends_when_asked(
            HeldProcess(pidfd, browser.pid),
            lambda: ask_browser_to_close(devtools_port),
            waits.close,
        )
    finally:
        os.close(pidfd)
