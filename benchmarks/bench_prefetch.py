"""The binary prefetch's own cost when every binary is already installed.

The collaborators answer at once and in-process (server client, resolver), and every host call
the prefetch makes is timed: the server client, the resolver, the platform probes, the IPC
endpoint factory and the data models. What is left of the call's wall time is the prefetch
itself (its own steps, the free-port picks and random tokens it draws, and the event-loop turn of
the session close). Printed per call: wall time, collaborator time, the rest, and the rest as a
ratio of the collaborator time. Goal: the rest stays under 1 ms.
"""

import asyncio
import logging
import statistics
import tempfile
import time
from pathlib import Path

import collaborator_time
from collaborator_time import timed, timed_async
from tide_loom_kernel.application import ignite
from tide_loom_kernel.domain.enums import ProxyType
from tide_loom_kernel.domain.models import StartConfigResponse
from tide_loom_kernel.infrastructure.ipc.connection_pool import IpcConnectionPool
from tide_loom_kernel.infrastructure.ipc.endpoint_factory import IpcEndpointFactory
from tide_loom_kernel.infrastructure.runtime import platform_env
from tide_loom_kernel.infrastructure.runtime.browser_lock import BrowserLockManager
from tide_loom_kernel.infrastructure.runtime.dir_manager import DirManager
from tide_loom_kernel.infrastructure.runtime.paths import RuntimePaths
from tide_loom_kernel.infrastructure.runtime.runtime_record_store import RuntimeRecordStore

CALLS = 500
ROUNDS = 5
MODELS = (
    "AdvancedConfig",
    "AdvancedCustomConfig",
    "GatewayInboundInfo",
    "GatewayLaunchPayload",
    "GatewayProxyInfo",
    "GatewayWebServerInfo",
    "OperationResult",
    "ResolutionConfig",
    "StartConfigIpc",
    "StartConfigRaw",
    "StartConfigRequest",
)


class KernelApi:
    def __init__(self) -> None:
        self._session = 0

    @timed_async
    async def start_config(self, request) -> StartConfigResponse:
        self._session += 1
        return StartConfigResponse(
            success=True,
            browser_id=request.browser_id,
            session_id=self._session,
            proxy_type=int(ProxyType.DYNAMIC),
            kernel_version="130.0.1",
            kernel_download_url="https://downloads.invalid/kernel",
            gateway_version="4.2.0",
            gateway_download_url="https://downloads.invalid/gateway",
            relay_version="1.0.0",
            relay_download_url="https://downloads.invalid/relay",
            encrypted_gateway_payload="opaque-payload",
        )

    @timed_async
    async def fetch_gateway_config(self, payload) -> dict:
        return {}

    @timed_async
    async def close_proxy_session(self, session_id) -> dict:
        return {}


class Resolver:
    """Every binary is installed."""

    @timed
    def resolve_kernel(self, version: str) -> Path:
        return Path("/opt/kernel") / version

    @timed
    def resolve_gateway(self, version: str) -> Path:
        return Path("/opt/gateway") / version

    @timed
    def resolve_relay(self, version: str) -> Path:
        return Path("/opt/relay") / version


class TimedEndpoints:
    get_ipc_type = staticmethod(timed(IpcEndpointFactory.get_ipc_type))
    create_start_config_listener_name = staticmethod(
        timed(IpcEndpointFactory.create_start_config_listener_name)
    )
    create_start_config_from_client_name = staticmethod(
        timed(IpcEndpointFactory.create_start_config_from_client_name)
    )
    create_gateway_endpoint_name = staticmethod(
        timed(IpcEndpointFactory.create_gateway_endpoint_name)
    )


def bind_timed_collaborators() -> None:
    for name in ("detect_os", "detect_arch", "current_os_version"):
        setattr(platform_env, name, timed(getattr(platform_env, name)))
    for name in MODELS:
        setattr(ignite, name, timed(getattr(ignite, name)))
    ignite.IpcEndpointFactory = TimedEndpoints


def make_service(root: Path) -> ignite.IgniteService:
    paths = RuntimePaths(root)
    return ignite.IgniteService(
        paths,
        DirManager(paths),
        RuntimeRecordStore(paths),
        BrowserLockManager(),
        Resolver(),
        IpcConnectionPool(),
        KernelApi(),
        {},
        {"machine_code": "0123456789abcdef"},
    )


async def one_round(root: Path) -> tuple[float, float]:
    """(wall, collaborator time) per call."""
    service = make_service(root)
    collaborator_time.spent = 0.0
    start = time.perf_counter()
    for _ in range(CALLS):
        result = await service.ensure_binaries("bench-browser", proxy_region="eu")
        if not result.success:
            raise RuntimeError(f"benchmark prefetch failed: {result.error}")
    wall = time.perf_counter() - start
    return wall / CALLS, collaborator_time.spent / CALLS


async def measure() -> tuple[float, float]:
    samples = []
    for n in range(ROUNDS):
        with tempfile.TemporaryDirectory(prefix="bench-prefetch-") as scratch:
            IpcEndpointFactory.configure(Path(scratch) / "ipc")
            samples.append(await one_round(Path(scratch) / f"root-{n}"))
    return tuple(statistics.median(s[i] for s in samples) for i in range(2))


def main() -> None:
    logging.disable(logging.CRITICAL)
    bind_timed_collaborators()
    wall, collaborators = asyncio.run(measure())
    rest = wall - collaborators
    print("per prefetch, everything installed      ms")
    print(f"wall time                        {wall * 1000:9.3f}")
    print(f"collaborators                    {collaborators * 1000:9.3f}")
    print(f"prefetch itself                  {rest * 1000:9.3f}")
    print(f"itself / collaborators           {rest / collaborators:9.3f}")
    print(f"goal: itself under 1 ms          {'met' if rest < 0.001 else 'NOT MET'}")


if __name__ == "__main__":
    main()
