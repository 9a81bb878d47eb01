"""Fixtures every tree may use (a pytest plugin, registered in tests/conftest.py): local servers,
runtime roots, helper programs, a clean environment, the guard over spawned processes, and the
recorders and fast clock installed into a module under test.

At the start of the run a SIGHUP the run inherited ignored is set back to its default for the
processes the tests start (support.inherited_signals). Nothing here is autouse: a tree that starts
processes turns the guard on for all its tests with an autouse fixture that requests
`process_guard` (see tests/kernel/conftest.py).
"""

from __future__ import annotations

import asyncio
import logging
import os
import ssl
import stat
import subprocess
from collections.abc import AsyncIterator, Callable, Iterator
from pathlib import Path

import pytest
from tide_loom_kernel.application.install_binary import install_binary_file
from tide_loom_kernel.infrastructure.ipc.endpoint_factory import IpcEndpointFactory
from tide_loom_kernel.infrastructure.runtime.processes import add_spawn_observer
from tide_loom_kernel.standin.httpd import RecordingHttpServer
from tide_loom_kernel.standin.server import StandInServer

from support.chrome_layout import ChromeHome
from support.fast_clock import FastClock
from support.inherited_signals import hangups_end_started_processes
from support.ports import held_port_for_a_child, held_refused_port
from support.processes import ProcessGuard, kill_strays
from support.recorders import LogRecords, PerfRecorder


def pytest_configure(config: pytest.Config) -> None:
    hangups_end_started_processes()


@pytest.fixture
async def process_guard() -> AsyncIterator[ProcessGuard]:
    """Kill what a test left running, then fail it if any process of ours is still alive."""
    guard = ProcessGuard(asyncio.get_running_loop())
    remove = add_spawn_observer(guard.track)
    try:
        yield guard
    finally:
        remove()
        await guard.kill_all()
        strays = kill_strays()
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
def install_standin(runtime_paths, standin_server, tmp_path: Path) -> Callable[..., Path]:
    """`install_standin(binary_type, version, paths=runtime_paths)`: installs the stand-in
    server's binary as a finished download would; returns the installed executable."""

    def install(binary_type: str, version: str, paths=None) -> Path:
        archive = tmp_path / f"{binary_type}-{version}.tar.gz"
        archive.write_bytes(standin_server.archive(binary_type, version))
        return install_binary_file(paths or runtime_paths, binary_type, version, archive)

    return install


@pytest.fixture
def ipc_endpoints(runtime_paths) -> Iterator[type[IpcEndpointFactory]]:
    """Endpoint names under the test's runtime root, as the host configures them."""
    IpcEndpointFactory.configure(runtime_paths.ipc_dir)
    try:
        yield IpcEndpointFactory
    finally:
        IpcEndpointFactory.configure(None)


@pytest.fixture
def refused_port() -> Iterator[int]:
    """A loopback port that refuses every connect for the whole test (see support.ports)."""
    with held_refused_port() as port:
        yield port


@pytest.fixture
def port_for_a_child() -> Iterator[int]:
    """A loopback port kept for the whole test for a process it starts to listen on."""
    with held_port_for_a_child() as port:
        yield port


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
def tls_contexts_made(monkeypatch: pytest.MonkeyPatch) -> list[ssl.SSLContext]:
    """Every TLS context made from now on; the host's shared contexts start anew."""
    from tide_loom_kernel.infrastructure.api import tls

    monkeypatch.setattr(tls, "_contexts", {})
    made: list[ssl.SSLContext] = []
    real = ssl.create_default_context

    def counted(*args, **kwargs) -> ssl.SSLContext:
        made.append(real(*args, **kwargs))
        return made[-1]

    monkeypatch.setattr(ssl, "create_default_context", counted)
    return made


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


@pytest.fixture
def log_records(caplog) -> Callable[..., LogRecords]:
    """`log_records(logger, level=DEBUG)`: the records of one logger, from now on."""

    def record(logger: str, level: int = logging.DEBUG) -> LogRecords:
        return LogRecords(caplog, logger, level)

    return record


@pytest.fixture
def record_perf(monkeypatch: pytest.MonkeyPatch) -> Callable[..., PerfRecorder]:
    """`record_perf(module, **checks)`: the module's `log_perf` becomes a PerfRecorder."""

    def install(module, **checks) -> PerfRecorder:
        recorder = PerfRecorder(**checks)
        monkeypatch.setattr(module, "log_perf", recorder)
        return recorder

    return install


@pytest.fixture
def fast_clock(monkeypatch: pytest.MonkeyPatch) -> Callable[..., FastClock]:
    """`fast_clock(module, scale=0.05, bound_scale=1.0)`: the module's own `asyncio` name
    becomes a FastClock."""

    def install(module, scale: float = 0.05, bound_scale: float = 1.0) -> FastClock:
        clock = FastClock(scale, bound_scale)
        monkeypatch.setattr(module, "asyncio", clock)
        return clock

    return install


@pytest.fixture
def chrome_home(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> ChromeHome:
    """HOME points at a fresh directory where the test lays out Chrome's files."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.delenv("LOCALAPPDATA", raising=False)
    return ChromeHome(home)


@pytest.fixture
def live_pid() -> Iterator[int]:
    """The pid of a process that lives until the test ends."""
    process = subprocess.Popen(["sleep", "600"])
    try:
        yield process.pid
    finally:
        process.kill()
        process.wait()


@pytest.fixture
def dead_pid() -> int:
    """The pid of a process that has exited (and been reaped)."""
    process = subprocess.Popen(["true"])
    process.wait()
    return process.pid
