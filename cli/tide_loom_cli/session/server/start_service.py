"""The kernel's start service as a session server uses it, assembled as the kernel's host
assembles it from the client's settings (server address, API key, kernel runtime root): those
the server read when it started, which it keeps (see ``session.exchange``), the kernel root
taken anew for each start."""

from __future__ import annotations

import logging
import os
from collections.abc import Iterable, Mapping
from pathlib import Path
from typing import Any

from tide_loom_kernel.application.ignite import IgniteService
from tide_loom_kernel.config import KernelSettings
from tide_loom_kernel.infrastructure.api.kernel_api import KernelApiClient
from tide_loom_kernel.infrastructure.binary.resolver import BinaryResolver
from tide_loom_kernel.infrastructure.browser.devtools import ask_browser_to_close
from tide_loom_kernel.infrastructure.ipc.connection_pool import IpcConnectionPool
from tide_loom_kernel.infrastructure.ipc.endpoint_factory import IpcEndpointFactory
from tide_loom_kernel.infrastructure.runtime.browser_lock import BrowserLockManager
from tide_loom_kernel.infrastructure.runtime.dir_manager import DirManager
from tide_loom_kernel.infrastructure.runtime.ending import DEFAULT_WAITS, AskToEnd, EndWaits
from tide_loom_kernel.infrastructure.runtime.machine_code import MachineCodeService
from tide_loom_kernel.infrastructure.runtime.paths import RuntimePaths
from tide_loom_kernel.infrastructure.runtime.port_owner import (
    PortOwnership,
    loopback_port_ownership,
)
from tide_loom_kernel.infrastructure.runtime.runtime_files import remove_kernel_log
from tide_loom_kernel.infrastructure.runtime.runtime_record_store import RuntimeRecordStore

from tide_loom_cli.browser_liveness.ops_lock import acquire_ops_lock
from tide_loom_cli.conf.paths import profiles_dir
from tide_loom_cli.conf.settings import Settings, get_settings
from tide_loom_cli.profile.browser_folders import make_browser_folder
from tide_loom_cli.profile.removal import unfollowed_holder_line
from tide_loom_cli.session.ending import end_launched
from tide_loom_cli.session.leftovers import RecordedProcess, end_runtime_processes

logger = logging.getLogger(__name__)


class StartService:
    """The kernel's start service and the collaborators this server keeps references to."""

    def __init__(
        self,
        *,
        end_waits: EndWaits = DEFAULT_WAITS,
        kernel_config: Mapping[str, Any],
    ) -> None:
        """``kernel_config``: the kernel's configuration (``kernel_config_now``)."""
        self.end_waits = end_waits
        config = dict(kernel_config)
        paths = RuntimePaths(_kernel_root(config))
        IpcEndpointFactory.configure(paths.ipc_dir)
        self.paths = paths
        self.dir_manager = DirManager(paths)
        self.runtimes: dict[str, dict[str, Any]] = {}
        self.pool = IpcConnectionPool()
        self.record_store = RuntimeRecordStore(paths)
        self.kernel_api = KernelApiClient(config)
        self.service = IgniteService(
            paths,
            self.dir_manager,
            self.record_store,
            BrowserLockManager(),
            BinaryResolver(paths),
            self.pool,
            self.kernel_api,
            self.runtimes,
            {},
            MachineCodeService(paths),
        )

    def serves(self, kernel_config: Mapping[str, Any]) -> bool:
        """Whether this service's kernel root is the one ``kernel_config`` names now."""
        return self.paths.root == Path(os.path.realpath(_kernel_root(kernel_config)))

    async def end(
        self, runtime_id: str, proxy_session_id: int | None, *, ask_to_close: bool = True
    ) -> None:
        """End a started browser and its gateway, each with everything it started, and forget
        the runtime. The browser is asked to close first, so it saves what it holds, unless
        ``ask_to_close`` is false (it has just failed to answer: it would not take the close)."""
        entry = self.runtimes.pop(runtime_id, None) or {}
        record = entry.get("record")
        browser = entry.get("kernel_process")
        port = getattr(record, "cdp_port", None)
        await end_launched(
            browser,
            getattr(record, "browser_started", None),
            waits=self.end_waits,
            ask=_closing(browser, port) if ask_to_close else None,
        )
        await end_launched(
            entry.get("gateway_process"),
            getattr(record, "gateway_started", None),
            waits=self.end_waits,
        )
        self._forget(runtime_id)
        await self.close_proxy_session(proxy_session_id)

    async def end_gateway(self, runtime_id: str) -> None:
        """End the runtime's gateway, with everything it started, before it is started again:
        a stopped one would take nothing but a SIGKILL of its own process, and a killed one may
        have left what it started."""
        entry = self.runtimes.get(runtime_id) or {}
        await end_launched(
            entry.get("gateway_process"),
            getattr(entry.get("record"), "gateway_started", None),
            waits=self.end_waits,
        )

    async def end_orphan(
        self,
        runtime_id: str,
        *,
        processes: Iterable[RecordedProcess],
        proxy_session_id: int | None,
    ) -> None:
        """End what a start left behind when its session server died: the processes it
        recorded (while they are provably those), the kernel's record of the runtime (which
        would refuse the next start as already running or starting) and its proxy session."""
        await end_runtime_processes(processes, waits=self.end_waits)
        self._forget(runtime_id)
        await self.close_proxy_session(proxy_session_id)

    def run_from(self, runtime_id: str, browser_id: str | None) -> str | None:
        """Start the runtime's browser from the one folder its profile lives in, browser
        ``browser_id``'s managed folder (made, with the product's mark, where missing); for
        a private run (none) from the runtime's own folder, emptied here, so the run starts
        with nothing of an earlier one. The line that refuses the start instead, when the
        folder that holds that one is a link not to follow (see ``removal``)."""
        holder = self.paths.browsers_dir if browser_id is None else profiles_dir()
        refusal = unfollowed_holder_line(holder)
        if refusal is not None:
            return refusal
        if browser_id is None:
            self.discard_folders(runtime_id, private=True)
            return None
        # Under the browser's lock, which the sweep holds while it judges the folder; waited for:
        # a command holding it now (a delete or an import being told the browser is starting)
        # lets go at once.
        with acquire_ops_lock(browser_id):
            folder = make_browser_folder(browser_id)
        self.paths.place_profile(runtime_id, folder)
        return None

    def discard_folders(self, runtime_id: str, *, private: bool) -> None:
        """Remove the folders of a runtime that has ended: its runtime folder, and a private
        run's profile (any other browser's profile is kept: the folder it runs from) and the
        files only that run had, its start lock and its kernel's log. A failure is logged: the
        next private run of the runtime empties its folder, and the sweep removes what is left."""
        try:
            self.dir_manager.cleanup_runtime_dir(runtime_id)
            if private:
                self.record_store.remove_start_lock(runtime_id)
                remove_kernel_log(self.paths, runtime_id)
            if private and unfollowed_holder_line(self.paths.browsers_dir) is None:
                self.dir_manager.cleanup_browser_dir(runtime_id)
        except OSError as exc:
            logger.warning("Could not remove the folders of runtime %s: %s", runtime_id, exc)

    def _forget(self, runtime_id: str) -> None:
        self.runtimes.pop(runtime_id, None)
        self.pool.remove_all(runtime_id)
        self.record_store.delete(runtime_id)

    async def close_proxy_session(self, proxy_session_id: int | None) -> None:
        if proxy_session_id is None:
            return
        try:
            await self.kernel_api.close_proxy_session(proxy_session_id)
        except Exception:  # the server ends idle sessions itself; a stop must go on
            logger.warning("Could not close proxy session %s", proxy_session_id, exc_info=True)


def kernel_config_now(settings: Settings | None) -> dict[str, Any]:
    """The kernel's configuration for a start now, from ``settings`` (read now if none): its
    kernel root, where that lies inside the client's root, is where that root is now (a root
    moved since the server started takes it along). ``RootGoneError`` once that root is
    gone."""
    return (settings if settings is not None else get_settings()).kernel_config()


def _kernel_root(kernel_config: Mapping[str, Any]) -> Path:
    return KernelSettings.from_config(kernel_config).resolved_root_dir()


def _closing(process: Any, port: int | None) -> AskToEnd | None:
    """How to ask the browser ``process`` to close: ``Browser.close`` on its DevTools port, only
    a port that this very process serves; none where it serves none."""
    if process is None or process.returncode is not None or not port:
        return None
    if loopback_port_ownership(port, process.pid) is not PortOwnership.OWNED:
        logger.info("Browser %s serves no DevTools port to close it by", process.pid)
        return None
    return lambda: ask_browser_to_close(port)
