"""Fixtures for the kernel host tests: local servers, runtime roots, helper programs, and a
guard that ends every process a test started."""

from __future__ import annotations

import asyncio
import contextlib
import os
import signal
import socket
import stat
from collections.abc import AsyncIterator, Callable, Iterator
from pathlib import Path

import pytest
from tide_loom_kernel.infrastructure.ipc.endpoint_factory import IpcEndpointFactory
from tide_loom_kernel.infrastructure.runtime.processes import add_spawn_observer
from tide_loom_kernel.standin.httpd import RecordingHttpServer
from tide_loom_kernel.standin.server import StandInServer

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


def _alive_descendants(root: int) -> list[str]:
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


@pytest.fixture(autouse=True)
async def process_guard() -> AsyncIterator[ProcessGuard]:
    """Kill what a test left running, then fail it if any process of ours is still alive."""
    guard = ProcessGuard()
    remove = add_spawn_observer(guard.track)
    try:
        yield guard
    finally:
        remove()
        await guard.kill_all()
        if os.path.isdir("/proc"):
            strays = _alive_descendants(os.getpid())
            for stray in strays:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(int(stray.split()[0]), signal.SIGKILL)
            assert not strays, f"processes left running: {strays}"


@pytest.fixture
def http_server() -> Iterator[RecordingHttpServer]:
    with RecordingHttpServer() as server:
        yield server


@pytest.fixture
def standin_server(no_env_settings) -> Iterator[StandInServer]:
    with StandInServer() as server:
        yield server


@pytest.fixture
def ipc_endpoints(runtime_paths) -> Iterator[type[IpcEndpointFactory]]:
    """Endpoint names under the test's runtime root, as the host configures them."""
    IpcEndpointFactory.configure(runtime_paths.ipc_dir)
    try:
        yield IpcEndpointFactory
    finally:
        IpcEndpointFactory.configure(None)


@pytest.fixture
def refused_port() -> int:
    """A loopback port nothing listens on (free at the time of the call)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture
def runtime_paths(tmp_path: Path):
    from tide_loom_kernel.infrastructure.runtime.paths import RuntimePaths

    return RuntimePaths(tmp_path / "root")


@pytest.fixture
def make_script(tmp_path: Path) -> Callable[[str, str], Path]:
    """Write an executable shell script; returns its path."""
    scripts = tmp_path / "scripts"
    scripts.mkdir()

    def make(name: str, body: str) -> Path:
        path = scripts / name
        path.write_text("#!/bin/sh\n" + body + "\n")
        path.chmod(path.stat().st_mode | stat.S_IXUSR)
        return path

    return make


@pytest.fixture
def no_env_settings(monkeypatch: pytest.MonkeyPatch) -> None:
    """Keep the developer's own environment out of settings resolution."""
    for name in (
        "TIDE_LOOM_SERVER_URL",
        "TIDE_LOOM_API_KEY",
        "TIDE_LOOM_KERNEL_ROOT",
        "TIDE_LOOM_HTTP_TIMEOUT",
        "TIDE_LOOM_DOWNLOAD_CACHE_DIR",
    ):
        monkeypatch.delenv(name, raising=False)
    for name in (
        "HTTP_PROXY",
        "HTTPS_PROXY",
        "ALL_PROXY",
        "http_proxy",
        "https_proxy",
        "all_proxy",
    ):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setitem(os.environ, "NO_PROXY", "127.0.0.1,localhost")
