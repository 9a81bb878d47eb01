"""Ending what a test started: the processes the kernel spawned, and any other child left alive."""

from __future__ import annotations

import asyncio
import contextlib
import os
import signal

_PROCESS_EXIT_WAIT = 10.0


class ProcessGuard:
    """The processes the kernel spawned during one test (through its launchers)."""

    def __init__(self) -> None:
        self.processes: list[asyncio.subprocess.Process] = []

    def track(self, process: asyncio.subprocess.Process) -> None:
        self.processes.append(process)

    async def kill_all(self) -> list[asyncio.subprocess.Process]:
        """Kill every tracked process still running, with its process group; returns them."""
        running = [p for p in self.processes if p.returncode is None]
        for process in running:
            with contextlib.suppress(ProcessLookupError):
                # Spawned in their own session: the group takes any children along. Never
                # signal a group that is not the process's own (it could be ours).
                if os.getpgid(process.pid) == process.pid:
                    os.killpg(process.pid, signal.SIGKILL)
                else:
                    process.kill()
        for process in running:
            await asyncio.wait_for(process.wait(), _PROCESS_EXIT_WAIT)
        return running


def alive_descendants(root: int) -> list[str]:
    """Descendants of ``root`` that are not zombies, as "pid (name)" texts (Linux only)."""
    children: dict[int, list[tuple[int, str, str]]] = {}
    with os.scandir("/proc") as entries:
        for entry in entries:
            if not entry.name.isdigit():
                continue
            try:
                with open(f"/proc/{entry.name}/stat", "rb") as handle:
                    stat_line = handle.read().decode("utf-8", "replace")
            except OSError:
                continue
            name = stat_line[stat_line.find("(") + 1 : stat_line.rfind(")")]
            state, ppid = stat_line[stat_line.rfind(")") + 2 :].split()[:2]
            children.setdefault(int(ppid), []).append((int(entry.name), name, state))
    found, pending = [], [root]
    while pending:
        for pid, name, state in children.get(pending.pop(), []):
            pending.append(pid)
            if state != "Z":
                found.append(f"{pid} ({name})")
    return found


def kill_strays() -> list[str]:
    """Kill every live descendant of this process; returns them (empty where /proc is absent)."""
    if not os.path.isdir("/proc"):
        return []
    strays = alive_descendants(os.getpid())
    for stray in strays:
        with contextlib.suppress(ProcessLookupError):
            os.kill(int(stray.split()[0]), signal.SIGKILL)
    return strays
