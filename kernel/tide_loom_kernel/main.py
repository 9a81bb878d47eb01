"""Main job: load every native module, then a tour of one browser's life on this machine.

Against local stand-ins of the product's server (played on 127.0.0.1 by
``tide_loom_kernel.standin.server``) and of its binaries (small programs of our own that behave
like the browser kernel and the proxy gateway), the job creates a browser on the server through
the kernel's server client, downloads its binaries ahead of time, starts it, relaunches its proxy
gateway, and stops everything it started. No real browser is started. Each step prints what it
got.
"""

import asyncio
import importlib
import importlib.machinery
import json
import os
import sys
import tempfile
from pathlib import Path

from tide_loom_kernel.infrastructure.runtime.ending import LaunchedProcess, end_process

NATIVE_MODULES = (
    "tide_loom_kernel.application.ignite",
    "tide_loom_kernel.infrastructure.api.atlas",
    "tide_loom_cli.commands.fleet",
    "tide_loom_cli.command_daemon.portal",
    "tide_loom_cli.command_daemon.courier",
)


def _is_native(module) -> bool:
    path = getattr(module, "__file__", "") or ""
    return path.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


def check_imports() -> int:
    """Import every native module; returns the number that failed."""
    failures = 0
    for name in NATIVE_MODULES:
        try:
            module = importlib.import_module(name)
        except ModuleNotFoundError as error:
            # The module, or the package that will hold it, does not exist yet.
            if error.name == name or name.startswith(f"{error.name}."):
                print(f"{name}: not built yet")
                continue
            print(f"{name}: failed to load: {error!r}")
            failures += 1
            continue
        except Exception as error:  # report every module, then fail
            print(f"{name}: failed to load: {error!r}")
            failures += 1
            continue
        if not _is_native(module):
            print(f"{name}: loaded from {module.__file__}, which is not a native module")
            failures += 1
            continue
        print(f"{name}: loaded from {module.__file__}")
    return failures


async def _stop(service, runtime_id: str) -> None:
    """End the browser and gateway of a start and forget it, as a stop would."""
    entry = service._runtimes.pop(runtime_id, None) or {}
    for key in ("kernel_process", "gateway_process"):
        process = entry.get(key)
        if process is None or process.returncode is not None:
            continue
        await end_process(LaunchedProcess(process))
        print(f"stopped {key.removesuffix('_process')} pid={process.pid}")
    await service._ipc_pool.close_all()
    service._runtime_store.delete(runtime_id)


def _show(title: str, result) -> None:
    print(f"{title}:")
    shown = result.model_dump(mode="json") if hasattr(result, "model_dump") else result
    print(json.dumps(shown, indent=2))


async def browser_tour(root: Path) -> int:
    from tide_loom_kernel.application.ignite import IgniteService
    from tide_loom_kernel.domain.enums import ProxyType
    from tide_loom_kernel.infrastructure.api.atlas import AtlasClient
    from tide_loom_kernel.infrastructure.binary.resolver import BinaryResolver
    from tide_loom_kernel.infrastructure.ipc.connection_pool import IpcConnectionPool
    from tide_loom_kernel.infrastructure.ipc.endpoint_factory import IpcEndpointFactory
    from tide_loom_kernel.infrastructure.runtime.browser_lock import BrowserLockManager
    from tide_loom_kernel.infrastructure.runtime.dir_manager import DirManager
    from tide_loom_kernel.infrastructure.runtime.machine_code import MachineCodeService
    from tide_loom_kernel.infrastructure.runtime.paths import RuntimePaths
    from tide_loom_kernel.infrastructure.runtime.runtime_record_store import RuntimeRecordStore
    from tide_loom_kernel.standin.server import StandInServer

    paths = RuntimePaths(root / "runtime")
    IpcEndpointFactory.configure(paths.ipc_dir)
    with StandInServer() as server:
        print(f"stand-in server at {server.base_url}")
        atlas = AtlasClient(server.kernel_api_config(), environ={})
        created = await atlas.create_browser(
            "Stand-in browser", proxy_type=int(ProxyType.DYNAMIC), proxy_region="us"
        )
        _show("created on the server", created)
        browser_id = str(created["browser_id"])
        service = IgniteService(
            paths,
            DirManager(paths),
            RuntimeRecordStore(paths),
            BrowserLockManager(),
            BinaryResolver(paths),
            IpcConnectionPool(),
            server.kernel_api(),
            {},
            {},
            MachineCodeService(paths),
        )
        result = None
        session = None
        try:
            prefetched = await service.ensure_binaries(
                browser_id, proxy_type=int(ProxyType.DYNAMIC), proxy_region="us"
            )
            _show("binaries fetched ahead of the start", prefetched)
            result = await service.execute(
                browser_id,
                browser_name="Stand-in browser",
                proxy_type=int(ProxyType.DYNAMIC),
                proxy_region="us",
                headless=True,
            )
            _show("start result", result)
            if result.success:
                restarted = await service.restart_gateway(browser_id)
                _show("gateway relaunched", restarted)
                if restarted.success and restarted.data.session_id is not None:
                    session = restarted.data.session_id
        finally:
            await _stop(service, browser_id)
            # A failed start closes its proxy session itself; a running browser's (the relaunched
            # gateway's, once there is one) is ours to end.
            if session is None and result is not None and result.success:
                session = result.data.proxy_session_id
            if session is not None:
                await service._kernel_api.close_proxy_session(session)
                print(f"closed proxy session {session}")
    return 0 if result.success else 1


def main() -> int:
    failures = check_imports()
    if failures:
        return 1
    with tempfile.TemporaryDirectory(prefix="tide-loom-main-") as scratch:
        root = Path(scratch)
        # Downloads go to this run's own cache, and local servers are never reached via a proxy.
        os.environ["TIDE_LOOM_DOWNLOAD_CACHE_DIR"] = str(root / "download-cache")
        os.environ["NO_PROXY"] = "127.0.0.1,localhost"
        return asyncio.run(browser_tour(root))


if __name__ == "__main__":
    sys.exit(main())
