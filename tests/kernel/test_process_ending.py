"""A process is ended one way whatever holds it (a recorded pid held by a pid descriptor, one
signalled by its number where there are none, a launched process's handle): SIGTERM, and
SIGKILL for one that outlives it. A stopped (frozen) process is continued after its SIGTERM, so
it ends on that, not on the SIGKILL that follows the wait. A pid that nothing proves is ours is
left alone."""

from __future__ import annotations

import asyncio
import os
import signal
import sys

import pytest
from support.polling import eventually
from support.processes import frozen
from tide_loom_kernel.application.stop_browser import _kill_process
from tide_loom_kernel.infrastructure.runtime.ending import (
    DEFAULT_WAITS,
    EndWaits,
    LaunchedProcess,
    end_process,
    end_recorded_process,
)
from tide_loom_kernel.infrastructure.runtime.process_util import process_start_time

# Short only where the wait must run out: the SIGTERM wait of a process that outlives it. A
# process that ends on its SIGTERM, or on the SIGKILL after it, is waited for as the host waits.
OUTLIVED_SIGTERM = EndWaits(term=0.5)
_SLEEPER = "import signal, time\n{setup}\nprint('ready', flush=True)\ntime.sleep(60)\n"

# behaviour: (what the process does with SIGTERM, stopped before its end, how it ends)
BEHAVIOURS = [
    pytest.param("", False, -signal.SIGTERM, id="terminates"),
    pytest.param("signal.signal(signal.SIGTERM, signal.SIG_IGN)", False, -signal.SIGKILL,
                 id="needs-kill"),
    pytest.param("", True, -signal.SIGTERM, id="frozen"),
]  # fmt: skip


async def _by_recorded_pid(process, waits, monkeypatch):
    return await _kill_process(process.pid, process_start_time(process.pid), waits=waits)


async def _by_number(process, waits, monkeypatch):
    def no_pid_descriptors(pid):
        raise OSError(38, "Function not implemented")

    monkeypatch.setattr(os, "pidfd_open", no_pid_descriptors)
    return await end_recorded_process(process.pid, process_start_time(process.pid), waits=waits)


async def _by_handle(process, waits, monkeypatch):
    await end_process(LaunchedProcess(process), waits)
    return True


WAYS = {
    "recorded pid": _by_recorded_pid,
    "recorded pid, no pid descriptors": _by_number,
    "launched handle": _by_handle,
}


async def _sleeper(setup: str = ""):
    process = await asyncio.create_subprocess_exec(
        sys.executable, "-c", _SLEEPER.format(setup=setup), stdout=asyncio.subprocess.PIPE
    )
    assert await process.stdout.readline() == b"ready\n"
    return process


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize(("setup", "stopped", "status"), BEHAVIOURS)
async def test_a_process_ends_on_sigterm_or_else_sigkill(way, setup, stopped, status, monkeypatch):
    process = await _sleeper(setup)
    try:
        if stopped:
            os.kill(process.pid, signal.SIGSTOP)
            await eventually(lambda: frozen(process.pid))

        waits = OUTLIVED_SIGTERM if status == -signal.SIGKILL else DEFAULT_WAITS
        assert await WAYS[way](process, waits, monkeypatch) is True

        assert await asyncio.wait_for(process.wait(), 10) == status
    finally:
        if process.returncode is None:
            process.kill()
            await process.wait()


@pytest.mark.parametrize(
    "recorded",
    [
        pytest.param(lambda pid: (None, None), id="no pid"),
        pytest.param(lambda pid: (pid, None), id="no start time"),
        pytest.param(lambda pid: (pid, str(int(process_start_time(pid)) - 1)), id="another start"),
    ],
)
async def test_a_pid_nothing_proves_is_left_alone(recorded):
    process = await _sleeper()
    try:
        pid, started = recorded(process.pid)

        assert await _kill_process(pid, started, waits=DEFAULT_WAITS) is False

        assert process.returncode is None and process_start_time(process.pid) is not None
    finally:
        process.kill()
        await process.wait()
