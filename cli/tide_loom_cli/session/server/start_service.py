"""The kernel's start service as a session server uses it, assembled as the kernel's host
assembles it from the client's settings (server address, API key, kernel runtime root)."""

from __future__ import annotations

import asyncio
import contextlib
import logging
from collections.abc import Iterable
from typing import Any

from tide_loom_kernel.application.ignite import IgniteService
from tide_loom_kernel.config import KernelSettings
from tide_loom_kernel.infrastructure.api.kernel_api import KernelApiClient
from tide_loom_kernel.infrastructure.binary.resolver import BinaryResolver
from tide_loom_kernel.infrastructure.browser.devtools import DevToolsError, ask_browser_to_close
from tide_loom_kernel.infrastructure.ipc.connection_pool import IpcConnectionPool
from tide_loom_kernel.infrastructure.ipc.endpoint_factory import IpcEndpointFactory
from tide_loom_kernel.infrastructure.runtime.browser_lock import BrowserLockManager
from tide_loom_kernel.infrastructure.runtime.dir_manager import DirManager
from tide_loom_kernel.infrastructure.runtime.machine_code import MachineCodeService
from tide_loom_kernel.infrastructure.runtime.paths import RuntimePaths
from tide_loom_kernel.infrastructure.runtime.port_owner import (
    PortOwnership,
    loopback_port_ownership,
)
from tide_loom_kernel.infrastructure.runtime.process_util import process_start_time
from tide_loom_kernel.infrastructure.runtime.runtime_record_store import RuntimeRecordStore

from tide_loom_cli.browser_liveness.ops_lock import acquire_ops_lock
from tide_loom_cli.conf.paths import browser_profile_dir, profiles_dir
from tide_loom_cli.conf.settings import get_settings
from tide_loom_cli.profile.leftovers import take_over_earlier_profile
from tide_loom_cli.profile.removal import unfollowed_holder_line
from tide_loom_cli.session.ending import end_session
from tide_loom_cli.session.leftovers import RecordedProcess, end_runtime_processes

logger = logging.getLogger(__name__)

_CLOSE_WAIT = 5.0  # a browser asked to close saves its profile and ends well within it
_PROCESS_EXIT_WAIT = 5.0


class StartService:
    """The kernel's start service and the collaborators this server keeps references to."""

    def __init__(self) -> None:
        config = get_settings().kernel_config()
        paths = RuntimePaths(KernelSettings.from_config(config).resolved_root_dir())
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

    async def end(self, runtime_id: str, proxy_session_id: int | None) -> None:
        """End a started browser and its gateway, each with everything it started, and forget
        the runtime. The browser is asked to close first, so it saves what it holds."""
        entry = self.runtimes.pop(runtime_id, None) or {}
        record = entry.get("record")
        await _end_launched(
            entry.get("kernel_process"),
            getattr(record, "browser_started", None),
            devtools_port=getattr(record, "cdp_port", None),
        )
        await _end_launched(entry.get("gateway_process"), getattr(record, "gateway_started", None))
        self._forget(runtime_id)
        await self._close_proxy_session(proxy_session_id)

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
        await end_runtime_processes(processes)
        self._forget(runtime_id)
        await self._close_proxy_session(proxy_session_id)

    def run_from(self, runtime_id: str, browser_id: str | None) -> str | None:
        """Start the runtime's browser from the one folder its profile lives in, browser
        ``browser_id``'s managed folder (taking over what an earlier build kept elsewhere); for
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
        # Waited for: a command holding the lock now (a delete or an import being told the
        # browser is starting) lets go at once, and a start that went on without the earlier
        # profile would leave it to the sweep.
        with acquire_ops_lock(browser_id):
            take_over_earlier_profile(browser_id, self.paths)
        self.paths.place_profile(runtime_id, browser_profile_dir(browser_id))
        return None

    def discard_folders(self, runtime_id: str, *, private: bool) -> None:
        """Remove the folders of a runtime that has ended: its runtime folder, and a private
        run's profile (any other browser's profile is kept: the folder it runs from, or before
        its first run on this build, the one an earlier build ran it from) and the files only
        that run had, its start lock and its kernel's log. A failure is logged: the next private
        run of the runtime empties its folder, and the sweep removes what is left."""
        try:
            self.dir_manager.cleanup_runtime_dir(runtime_id)
            if private:
                self.record_store.remove_start_lock(runtime_id)
                self.paths.kernel_log_file(runtime_id).unlink(missing_ok=True)
            if private and unfollowed_holder_line(self.paths.browsers_dir) is None:
                self.dir_manager.cleanup_browser_dir(runtime_id)
        except OSError as exc:
            logger.warning("Could not remove the folders of runtime %s: %s", runtime_id, exc)

    def _forget(self, runtime_id: str) -> None:
        self.runtimes.pop(runtime_id, None)
        self.pool.remove_all(runtime_id)
        self.record_store.delete(runtime_id)

    async def _close_proxy_session(self, proxy_session_id: int | None) -> None:
        if proxy_session_id is None:
            return
        try:
            await self.kernel_api.close_proxy_session(proxy_session_id)
        except Exception:  # the server ends idle sessions itself; a stop must go on
            logger.warning("Could not close proxy session %s", proxy_session_id, exc_info=True)


async def _end_launched(
    process: Any, started: str | None, *, devtools_port: int | None = None
) -> None:
    """End a process this server launched, in a session of its own, with that session: asked
    to close over DevTools first where it serves them, then SIGTERM, then SIGKILL."""
    if process is None:
        return
    if process.returncode is None:
        started = started or process_start_time(process.pid)
        if devtools_port:
            await _ask_to_close(process, devtools_port)
    if not await end_session(process.pid, started, timeout=_PROCESS_EXIT_WAIT):
        # Its members cannot be told here: the process alone, by its handle.
        if process.returncode is None:
            with contextlib.suppress(ProcessLookupError):
                process.terminate()
            with contextlib.suppress(TimeoutError):
                await asyncio.wait_for(process.wait(), _PROCESS_EXIT_WAIT)
        if process.returncode is None:
            with contextlib.suppress(ProcessLookupError):
                process.kill()
    with contextlib.suppress(TimeoutError):
        await asyncio.wait_for(process.wait(), _PROCESS_EXIT_WAIT)


async def _ask_to_close(process: Any, port: int) -> None:
    """``Browser.close`` on the browser's DevTools port, and its end awaited, within
    ``_CLOSE_WAIT``; only a port that this very process serves is asked."""
    if loopback_port_ownership(port, process.pid) is not PortOwnership.OWNED:
        logger.info("Browser %s serves no DevTools port to close it by", process.pid)
        return
    try:
        async with asyncio.timeout(_CLOSE_WAIT):
            await ask_browser_to_close(port)
            await process.wait()
    except (DevToolsError, TimeoutError) as exc:
        logger.info("Browser %s did not close when asked (%s): ending it", process.pid, exc)
