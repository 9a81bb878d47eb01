"""Ending what a test started: the processes the kernel spawned, and any other child left alive."""

from __future__ import annotations

import asyncio
import contextlib
import os
import signal
import socket
import subprocess
import sys
from collections.abc import Iterator

from tide_loom_kernel.infrastructure.runtime.process_util import process_arguments

from support.polling import wait_until

_PROCESS_EXIT_WAIT = 60.0  # generous: a loaded machine reaps slowly; the wait ends on the exit


class ProcessGuard:
    """The processes the kernel spawned during one test (through its launchers)."""

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.processes: list[asyncio.subprocess.Process] = []
        self._loop = loop
        # A process spawned under another event loop (a command line's own asyncio.run) can
        # only be awaited there; once that loop is closed its exit is watched by pid instead.
        self._foreign: set[int] = set()

    def track(self, process: asyncio.subprocess.Process) -> None:
        self.processes.append(process)
        if asyncio.get_running_loop() is not self._loop:
            self._foreign.add(process.pid)

    async def kill_all(self) -> list[asyncio.subprocess.Process]:
        """Kill every tracked process still running, with its process group; returns them."""
        running = [p for p in self.processes if p.returncode is None and _alive(p.pid)]
        for process in running:
            with contextlib.suppress(ProcessLookupError):
                # Spawned in their own session: the group takes any children along. Never
                # signal a group that is not the process's own (it could be ours).
                if os.getpgid(process.pid) == process.pid:
                    os.killpg(process.pid, signal.SIGKILL)
                else:
                    process.kill()
        for process in running:
            if process.pid in self._foreign:
                await _reaped(process.pid)
            else:
                await asyncio.wait_for(process.wait(), _PROCESS_EXIT_WAIT)
        return running


@contextlib.contextmanager
def started_processes() -> Iterator[list[subprocess.Popen]]:
    """A list for the processes a test starts: at the end each one still running is killed, and
    all are reaped."""
    started: list[subprocess.Popen] = []
    try:
        yield started
    finally:
        for process in started:
            if process.poll() is None:
                process.kill()
            process.communicate(timeout=_PROCESS_EXIT_WAIT)


def sleeping_process(started: list[subprocess.Popen], *arguments: str) -> subprocess.Popen:
    """A real process that sleeps with ``arguments`` on its command line (as a launched helper's
    carries what it was given), put in ``started`` (see ``started_processes``). Returned once it
    runs: until the child has exec'd, its command line is the test's own."""
    command = [sys.executable, "-c", "import time; time.sleep(60)", *arguments]
    process = subprocess.Popen(command)
    started.append(process)
    wait_until(lambda: process_arguments(process.pid) == command)
    return process


# Serves a Unix socket bound at argv[1] where SERVES_ENDPOINT is set, and sleeps. An abstract
# name comes as "@name" (a command line holds no NUL).
_SERVE_ENDPOINT = """
import os, socket, sys, time
if os.environ.get("SERVES_ENDPOINT"):
    endpoint = sys.argv[1]
    listener = socket.socket(socket.AF_UNIX)
    listener.bind("\\0" + endpoint[1:] if endpoint.startswith("@") else endpoint)
    listener.listen()
time.sleep(60)
"""


def serving_command(
    endpoint: str, *arguments: str, serves: bool = True
) -> tuple[list[str], dict[str, str]]:
    """(command, environment) of a process with ``endpoint`` and ``arguments`` on its command
    line that serves a Unix socket bound at ``endpoint`` (as a gateway serves the IPC endpoint
    its start gave it) and sleeps, or, with ``serves`` false, of a bystander of the very same
    command line that serves nothing. ``endpoint`` is a path or an abstract name, spelt with a
    leading NUL or "@" (on the command line: "@")."""
    shown = "@" + endpoint[1:] if endpoint.startswith("\0") else endpoint
    command = [sys.executable, "-c", _SERVE_ENDPOINT, shown, *arguments]
    return command, {**os.environ, "SERVES_ENDPOINT": "1" if serves else ""}


def is_served(endpoint: str) -> bool:
    """Whether a Unix socket listens at ``endpoint`` (as ``serving_command`` takes it)."""
    address = "\0" + endpoint[1:] if endpoint.startswith(("@", "\0")) else endpoint
    with socket.socket(socket.AF_UNIX) as probe:
        try:
            probe.connect(address)
        except OSError:
            return False
    return True


def serving_process(
    started: list[subprocess.Popen], endpoint: str, *arguments: str, serves: bool = True
) -> subprocess.Popen:
    """The process of ``serving_command``, put in ``started`` (see ``started_processes``);
    returned once it runs and serves."""
    command, env = serving_command(endpoint, *arguments, serves=serves)
    process = subprocess.Popen(command, env=env)
    started.append(process)
    wait_until(
        lambda: process_arguments(process.pid) == command and (not serves or is_served(endpoint))
    )
    return process


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


async def _reaped(pid: int) -> None:
    """Waits until ``pid``, a child whose own loop is gone, has exited, and reaps it."""
    async with asyncio.timeout(_PROCESS_EXIT_WAIT):
        while True:
            try:
                done, _ = os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:  # reaped already
                return
            if done:
                return
            await asyncio.sleep(0.01)


def _stat(pid: int | str) -> tuple[str, str, int] | None:
    """The process's name, state letter and parent pid, None once it is gone (Linux only)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as handle:
            stat_line = handle.read().decode("utf-8", "replace")
    except OSError:
        return None
    name = stat_line[stat_line.find("(") + 1 : stat_line.rfind(")")]
    state, ppid = stat_line[stat_line.rfind(")") + 2 :].split()[:2]
    return name, state, int(ppid)


def frozen(pid: int) -> bool:
    """Whether ``pid`` is stopped (SIGSTOP: state T), so it acts on no signal but SIGKILL until
    it is continued (Linux only)."""
    stat = _stat(str(pid))
    return stat is not None and stat[1] == "T"


def alive(pid: int) -> bool:
    """Whether ``pid`` runs, a zombie counting as ended (Linux only)."""
    stat = _stat(str(pid))
    return stat is not None and stat[1] != "Z"


def end_left_behind(pids) -> None:
    """SIGKILLs each live pid a test run left behind: its process group when it leads one (the
    kernel's processes start their own session), else the process alone, never another group."""
    for pid in {pid for pid in pids if pid and alive(pid)}:
        with contextlib.suppress(ProcessLookupError):
            if os.getpgid(pid) == pid:
                os.killpg(pid, signal.SIGKILL)
            else:
                os.kill(pid, signal.SIGKILL)


def alive_descendants(root: int) -> list[str]:
    """Descendants of ``root`` that are not zombies, as "pid (name)" texts (Linux only)."""
    children: dict[int, list[tuple[int, str, str]]] = {}
    with os.scandir("/proc") as entries:
        for entry in entries:
            if entry.name.isdigit() and (stat := _stat(entry.name)) is not None:
                name, state, ppid = stat
                children.setdefault(ppid, []).append((int(entry.name), name, state))
    found, pending = [], [root]
    while pending:
        for pid, name, state in children.get(pending.pop(), []):
            pending.append(pid)
            if state != "Z":
                found.append(f"{pid} ({name})")
    return found


def unreaped(pid: int) -> bool:
    """Whether ``pid`` is a child of this process that has ended and that nobody waited for:
    a zombie until this process exits (Linux only)."""
    stat = _stat(pid)
    return stat is not None and stat[1] == "Z" and stat[2] == os.getpid()


def kill_strays() -> list[str]:
    """Kill every live descendant of this process; returns them (empty where /proc is absent)."""
    if not os.path.isdir("/proc"):
        return []
    strays = alive_descendants(os.getpid())
    for stray in strays:
        with contextlib.suppress(ProcessLookupError):
            os.kill(int(stray.split()[0]), signal.SIGKILL)
    return strays


def session_members(session_id: int) -> list[int]:
    """Live processes (not zombies) of the session ``session_id``, whoever their parent is now
    (Linux only)."""
    found = []
    with os.scandir("/proc") as entries:
        for entry in entries:
            if not entry.name.isdigit():
                continue
            try:
                with open(f"/proc/{entry.name}/stat", "rb") as handle:
                    fields = handle.read().rpartition(b")")[2].split()
            except OSError:
                continue
            if fields[0] != b"Z" and int(fields[3]) == session_id:
                found.append(int(entry.name))
    return found


def kill_session(session_id: int) -> None:
    """SIGKILL what is left of session ``session_id``: a test's clean-up of a failed end."""
    for pid in session_members(session_id):
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
