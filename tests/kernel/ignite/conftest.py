import asyncio
import importlib
import tempfile
from pathlib import Path

import pytest
from tide_loom_kernel.application import install_binary
from tide_loom_kernel.domain.result import ErrorInfo, OperationResult
from tide_loom_kernel.infrastructure.binary.resolver import BinaryResolver
from tide_loom_kernel.infrastructure.ipc.connection_pool import IpcConnectionPool
from tide_loom_kernel.infrastructure.runtime.browser_lock import BrowserLockManager
from tide_loom_kernel.infrastructure.runtime.dir_manager import DirManager
from tide_loom_kernel.infrastructure.runtime.machine_code import MachineCodeService
from tide_loom_kernel.infrastructure.runtime.runtime_record_store import RuntimeRecordStore

LOGGER = "tide_loom_kernel.application.ignite"


@pytest.fixture
def ignite():
    return importlib.import_module(LOGGER)


@pytest.fixture
def socket_dir():
    """A folder whose paths are short enough for Unix sockets (a test's own may not be)."""
    with tempfile.TemporaryDirectory(prefix="tl-", dir="/tmp") as folder:
        yield Path(folder)


@pytest.fixture
def records(log_records):
    """The module's own log records so far."""
    return log_records(LOGGER)


@pytest.fixture
def quick_asyncio(ignite, fast_clock):
    """ignite's own `asyncio` name: asyncio itself, with the fixed waits cut short."""
    return fast_clock(ignite)


@pytest.fixture
async def start_service(
    ignite, runtime_paths, standin_server, ipc_endpoints, quick_asyncio, monkeypatch, tmp_path
):
    """An IgniteService of the real host collaborators against the stand-in server.

    The command daemon's download cache lives under the test's own directory. Teardown closes
    the IPC clients and waits for the service's background work; the process guard ends the
    processes.
    """
    monkeypatch.setenv("TIDE_LOOM_DOWNLOAD_CACHE_DIR", str(tmp_path / "download-cache"))
    pool = IpcConnectionPool()
    service = ignite.IgniteService(
        runtime_paths,
        DirManager(runtime_paths),
        RuntimeRecordStore(runtime_paths),
        BrowserLockManager(),
        BinaryResolver(runtime_paths),
        pool,
        standin_server.kernel_api(),
        {},
        {},
        MachineCodeService(runtime_paths),
    )
    yield service
    await pool.close_all()
    background = list(ignite._background_tasks)
    if background:
        await asyncio.wait(background, timeout=60)


STOP_MESSAGE = "stopped where the test ends the start"


class _StartStopped(Exception):
    pass


class LaunchProbe:
    """Launchers and directory manager in one: records each call and ends the start there, so
    a test sees exactly what the steps before the launch did."""

    def __init__(self):
        self.calls = []

    def end_start(self):
        raise _StartStopped(STOP_MESSAGE)

    def __getattr__(self, name):
        def call(*args, **kwargs):
            self.calls.append((name, args))
            self.end_start()

        return call


@pytest.fixture
def launch_probe():
    return LaunchProbe()


@pytest.fixture
def perf(ignite, record_perf):
    """The fields of the first timing record of each step."""
    return record_perf(ignite).first


class MachineCodes:
    """A machine-code service that answers `code` and counts its calls."""

    def __init__(self, code):
        self.code, self.calls = code, 0

    async def get_or_create(self):
        self.calls += 1
        return self.code


@pytest.fixture
def machine_codes():
    return MachineCodes


@pytest.fixture
def probed_service(ignite, runtime_paths, standin_server, ipc_endpoints, launch_probe):
    """Builds an IgniteService of the real host pieces whose launch is the launch probe."""

    def build(machine_code, machine_code_service=None):
        service = ignite.IgniteService(
            runtime_paths,
            launch_probe,
            RuntimeRecordStore(runtime_paths),
            BrowserLockManager(),
            BinaryResolver(runtime_paths),
            IpcConnectionPool(),
            standin_server.kernel_api(),
            {},
            {"machine_code": machine_code},
            machine_code_service,
        )
        service._kernel_launcher = service._gateway_launcher = launch_probe
        return service

    return build


@pytest.fixture
def daemon(ignite, monkeypatch, install_standin):
    """The daemon's cache: installs the types in `daemon.serves`, records every offer."""

    class Daemon:
        serves: set = set()
        offered: list = []

    async def offer(paths, binary_type, version, url):
        Daemon.offered.append((binary_type, version, url))
        if binary_type in Daemon.serves:
            install_standin(binary_type, version)
            return True
        return False

    Daemon.serves, Daemon.offered = set(), []
    monkeypatch.setattr(ignite, "ensure_binary_from_daemon_cache", offer)
    return Daemon


@pytest.fixture
def trackers(monkeypatch):
    """The progress trackers made, each with its binary types and how often it finished."""
    made = []

    class Tracker(install_binary.ProgressTracker):
        def __init__(self, binary_types):
            super().__init__(binary_types)
            self.types = list(binary_types)
            self.finish_calls = 0
            made.append(self)

        def finish(self):
            self.finish_calls += 1
            super().finish()

    monkeypatch.setattr(install_binary, "ProgressTracker", Tracker)
    return made


@pytest.fixture
def gateway_install_cannot_be_made(monkeypatch):
    """The gateway's install cannot even be made; the list of installs made before it."""
    made = []

    def execute(self, url, binary_type, version=None, tracker=None):
        if binary_type == "gateway":
            raise RuntimeError("installer cannot start")
        made.append(asyncio.sleep(0))
        return made[-1]

    monkeypatch.setattr(install_binary.InstallBinaryService, "execute", execute)
    return made


@pytest.fixture
def installer(monkeypatch, install_standin):
    """The installer: fails the types in `failing` (with that error message, or no error)."""

    class Installer:
        failing: dict = {}

    async def execute(self, url, binary_type, version=None, tracker=None):
        await asyncio.sleep(0)
        if binary_type not in Installer.failing:
            install_standin(binary_type, version)
            return OperationResult(success=True)
        message = Installer.failing[binary_type]
        error = None
        if message is not None:
            error = ErrorInfo(error_code=1, name="X", phase="download_binary", message=message)
        return OperationResult(success=False, error=error)

    monkeypatch.setattr(install_binary.InstallBinaryService, "execute", execute)
    return Installer
