"""The browser start's own cost, with in-process collaborators that answer at once.

Every collaborator is a stand-in that does no I/O of note (server, launchers, IPC listener, CDP
check, line selection); what remains is the start sequence itself plus the runtime record on
disk and the fixed 0.5 s gateway settle, which is taken off the wall time. Measured for one
start and for 100 concurrent starts of different browsers: wall time beyond the settle, CPU time
and peak traced memory, each per start, and the ratios of the concurrent figures to the single.
"""

import asyncio
import logging
import statistics
import tempfile
import time
import tracemalloc
from pathlib import Path

from tide_loom_kernel.application import ignite
from tide_loom_kernel.application.kernel_integrity import write_integrity_marker
from tide_loom_kernel.domain.enums import ProxyType
from tide_loom_kernel.domain.models import StartConfigResponse
from tide_loom_kernel.infrastructure.browser.cdp_healthcheck import CdpHealthResult
from tide_loom_kernel.infrastructure.ipc.connection_pool import IpcConnectionPool
from tide_loom_kernel.infrastructure.ipc.endpoint_factory import IpcEndpointFactory
from tide_loom_kernel.infrastructure.runtime.browser_lock import BrowserLockManager
from tide_loom_kernel.infrastructure.runtime.dir_manager import DirManager
from tide_loom_kernel.infrastructure.runtime.paths import RuntimePaths
from tide_loom_kernel.infrastructure.runtime.runtime_record_store import RuntimeRecordStore

SETTLE_SECONDS = 0.5
ROUNDS = 5
KERNEL_VERSION = "130.0.1"
GATEWAY_VERSION = "4.2.0"


class Process:
    _next_pid = 100000

    def __init__(self) -> None:
        Process._next_pid += 1
        self.pid = Process._next_pid
        self.returncode = None

    def kill(self) -> None:
        self.returncode = -9

    async def wait(self) -> int:
        return self.returncode


class Launcher:
    async def launch(self, *args, **kwargs) -> Process:
        return Process()

    def write_initjson(self, runtime_id, content, target_dir=None) -> None:
        pass


class IpcClient:
    peer_devtools_port = None  # the browser names no DevTools port in its hello

    def __init__(self, endpoint: str) -> None:
        self.endpoint = endpoint

    async def start_server(self) -> None:
        pass

    async def accept_connection(self, timeout: float | None = 30.0) -> None:
        pass

    async def accept_connection_from(self, process, timeout: float | None = 30.0) -> None:
        pass

    async def start_monitoring(self, callback) -> None:
        pass

    async def close(self) -> None:
        pass


class KernelApi:
    def __init__(self) -> None:
        self._session = 0

    async def start_config(self, request) -> StartConfigResponse:
        self._session += 1
        return StartConfigResponse(
            success=True,
            browser_id=request.browser_id,
            session_id=self._session,
            proxy_type=int(ProxyType.DYNAMIC),
            kernel_version=KERNEL_VERSION,
            gateway_version=GATEWAY_VERSION,
            encrypted_user_data_path="opaque-path",
            encrypted_initjson="opaque-init",
            encrypted_gateway_payload="opaque-payload",
        )

    async def fetch_gateway_config(self, payload) -> dict:
        return {}

    async def close_proxy_session(self, session_id) -> dict:
        return {}


class Resolver:
    def __init__(self, paths: RuntimePaths) -> None:
        self._paths = paths

    def resolve_kernel(self, version: str) -> Path:
        return self._paths.kernel_dir(version) / "kernel"

    def resolve_gateway(self, version: str) -> Path:
        return self._paths.gateway_dir(version) / "gateway"

    def resolve_relay(self, version: str) -> Path:
        return self._paths.relay_dir(version) / "relay"


async def verify_cdp_health(port, timeout=None) -> CdpHealthResult:
    return CdpHealthResult(healthy=True, error=None)


async def select_lines(payload, **kwargs) -> None:
    pass


def bind_stand_ins() -> None:
    ignite.BrowserIpcClient = IpcClient
    ignite.verify_cdp_health = verify_cdp_health
    ignite.select_gateway_lines_after_start = select_lines


def make_service(root: Path) -> ignite.IgniteService:
    paths = RuntimePaths(root)
    kernel_dir = paths.kernel_dir(KERNEL_VERSION)
    kernel_dir.mkdir(parents=True, exist_ok=True)
    (kernel_dir / "kernel").write_text("stand-in\n")
    write_integrity_marker(kernel_dir)
    service = ignite.IgniteService(
        paths,
        DirManager(paths),
        RuntimeRecordStore(paths),
        BrowserLockManager(),
        Resolver(paths),
        IpcConnectionPool(),
        KernelApi(),
        {},
        {"machine_code": "0123456789abcdef"},
    )
    service._kernel_launcher = Launcher()
    service._gateway_launcher = Launcher()
    return service


async def one_round(root: Path, count: int) -> tuple[float, float, float]:
    """(wall beyond the settle, CPU, peak traced bytes), each per start."""
    service = make_service(root)
    ids = [f"bench-{count}-{i}" for i in range(count)]
    tracemalloc.start()
    wall_start, cpu_start = time.perf_counter(), time.process_time()
    results = await asyncio.gather(
        *(service.execute(i, proxy_type=int(ProxyType.DYNAMIC)) for i in ids)
    )
    wall = time.perf_counter() - wall_start - SETTLE_SECONDS
    cpu = time.process_time() - cpu_start
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    failed = [r.error for r in results if not r.success]
    if failed:
        raise RuntimeError(f"benchmark start failed: {failed[0]}")
    return wall / count, cpu / count, peak / count


async def measure(count: int) -> tuple[float, float, float]:
    samples = []
    for n in range(ROUNDS):
        with tempfile.TemporaryDirectory(prefix="bench-start-") as scratch:
            IpcEndpointFactory.configure(Path(scratch) / "ipc")
            samples.append(await one_round(Path(scratch) / f"root-{n}", count))
    return tuple(statistics.median(s[i] for s in samples) for i in range(3))


def main() -> None:
    logging.disable(logging.CRITICAL)
    bind_stand_ins()
    single = asyncio.run(measure(1))
    many = asyncio.run(measure(100))
    print("per start                  1 start   100 concurrent   ratio")
    labels = ("wall beyond settle (ms)", "CPU time (ms)", "peak memory (KiB)")
    scales = (1000, 1000, 1 / 1024)
    for label, scale, one, hundred in zip(labels, scales, single, many, strict=True):
        print(f"{label:<24} {one * scale:9.3f} {hundred * scale:14.3f} {hundred / one:9.3f}")


if __name__ == "__main__":
    main()
