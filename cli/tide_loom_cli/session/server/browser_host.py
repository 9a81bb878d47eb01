"""The browser a session's server runs: started through the kernel's start service, reused for
later opens of the same browser key, stopped when another browser or a fresh one is asked for,
or when the server stops."""

from __future__ import annotations

import asyncio
import logging
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from tide_loom_kernel.domain.error_codes import ErrorCode as KernelErrorCode
from tide_loom_kernel.domain.result import ErrorInfo
from tide_loom_kernel.infrastructure.browser.cdp_healthcheck import verify_cdp_health
from tide_loom_kernel.infrastructure.runtime.ending import DEFAULT_WAITS, EndWaits
from tide_loom_kernel.infrastructure.runtime.process_util import (
    process_start_time,
    process_stopped,
    same_process,
)

from tide_loom_cli.browser_liveness.leases import clear_session, record_session_browser
from tide_loom_cli.browser_liveness.ops_lock import acquire_ops_lock
from tide_loom_cli.command_daemon.session import state_store
from tide_loom_cli.command_daemon.session.queries import runtime_server_stopped
from tide_loom_cli.command_daemon.session.state_store import BrowserRuntimeRecord
from tide_loom_cli.conf.paths import RootGoneError, held_root_gone, root_as_spelled
from tide_loom_cli.conf.settings import Settings
from tide_loom_cli.enums import BrowserState, BrowserType
from tide_loom_cli.error_codes import CLIErrorCode
from tide_loom_cli.errors import TideLoomCLIError
from tide_loom_cli.full_disk import FULL_DISK_ADVICE, names_a_full_disk, no_room_at
from tide_loom_cli.models import OpenResult
from tide_loom_cli.proxy_signature import normalize_proxy_signature
from tide_loom_cli.session.actions.portal import OpenParams
from tide_loom_cli.session.boot import in_this_boot, this_boot
from tide_loom_cli.session.leftovers import RecordedProcess
from tide_loom_cli.session.server.start_service import StartService, kernel_config_now
from tide_loom_cli.stealth_registry_sync import require_still_recorded

FRESH_POLICY = "fresh"
# How long a running browser has to answer before an open reuses it: the bound of a session's
# status request.
ANSWER_BOUND_SECONDS = 2.0

logger = logging.getLogger(__name__)


class OpenRefused(Exception):
    """The open cannot be carried out; the answer carries this message and code."""

    def __init__(
        self, message: str, *, code: int, name: str | None = None, data: Any = None
    ) -> None:
        super().__init__(message)
        self.message = message
        self.code = code
        self.name = name
        self.data = data


@dataclass
class _RunningBrowser:
    browser_key: str
    runtime_id: str
    params: OpenParams
    url: str
    browser_pid: int | None
    browser_started: str | None
    gateway_pid: int | None
    cdp_port: int | None
    proxy_session_id: int | None
    gateway_started: str | None = None  # with the pid, it names the gateway

    def alive(self) -> bool:
        return same_process(self.browser_pid, self.browser_started)

    def gateway_serves(self) -> bool:
        """Whether the browser's gateway, where it has one, is still the one started for it and
        not stopped: without it the browser reaches nothing through its proxy."""
        if not self.gateway_pid:
            return True
        return same_process(self.gateway_pid, self.gateway_started) and not process_stopped(
            self.gateway_pid
        )


async def _answers(running: _RunningBrowser) -> bool:
    """Whether ``running`` is alive and its DevTools endpoint answers within the bound: a
    browser whose process is there yet frozen (stopped, hung) serves no open, nor one whose
    port another process answers on."""
    if not running.alive():
        return False
    if not running.cdp_port:
        return True
    health = await verify_cdp_health(
        running.cdp_port, timeout=ANSWER_BOUND_SECONDS, kernel_pid=running.browser_pid
    )
    if not health.healthy:
        logger.warning(
            "The running browser %s did not answer (%s); it is started afresh",
            running.browser_key,
            health.error,
        )
    return health.healthy


class BrowserHost:
    """Runs at most one browser for the session; opens are served one at a time."""

    def __init__(
        self,
        *,
        session_name: str,
        server_pid: int,
        server_started: str | None,
        server_socket: Path,
        on_browser_change: Callable[[str | None], None],
        end_waits: EndWaits = DEFAULT_WAITS,
        settings: Settings | None = None,
    ) -> None:
        """``settings``: those the server read when it started (read anew per start if none)."""
        self.session_name = session_name
        self._end_waits = end_waits
        self._settings = settings
        self._server_pid = server_pid
        self._server_started = server_started
        self._server_socket = str(server_socket)
        self._on_browser_change = on_browser_change
        self._start_service: StartService | None = None
        self._current: _RunningBrowser | None = None
        self._starting: tuple[str, OpenParams] | None = None
        self._lock = asyncio.Lock()

    async def open(self, *, browser_key: str, params: OpenParams) -> OpenResult:
        if params.browser_type != BrowserType.STEALTH:
            raise OpenRefused(
                f'Opening "{params.browser_type}" browsers is not available in this build: only '
                "stealth browsers are started here.",
                code=CLIErrorCode.COMMAND_UNSUPPORTED,
            )
        async with self._lock:
            current = self._current
            probed = answered = reused = False
            if (
                current is not None
                and current.browser_key == browser_key
                and params.browser_reuse_policy != FRESH_POLICY
            ):
                probed = True
                answered = await _answers(current)
                reused = answered and (
                    current.gateway_serves() or await self._restart_gateway(current)
                )
            if reused:
                assert current is not None
                if current.url != params.url:  # the record holds the URL this server last set
                    await _record_url(browser_key, params.url)
                    current.url = params.url
            else:
                # One that has just not answered would not take a close either.
                await self._stop_current(ask_to_close=answered or not probed)
                # A started browser's record holds its URL already.
                current = await self._start(browser_key, params)
            return OpenResult(
                session_name=self.session_name,
                browser_key=browser_key,
                browser_id=params.browser_id,
                browser_type=params.browser_type,
                url=params.url,
                browser_reuse_policy=params.browser_reuse_policy,
                reused=reused,
                browser_pid=current.browser_pid,
                gateway_pid=current.gateway_pid,
                cdp_port=current.cdp_port,
            )

    def status(self) -> dict[str, Any]:
        """The session's route status (the fields of ``StatusResult``)."""
        status: dict[str, Any] = {"session_name": self.session_name, "server_pid": self._server_pid}
        if self._current is not None:
            current = self._current
            state = BrowserState.RUNNING if current.alive() else BrowserState.STOPPED
            status.update(
                browser_state=state.value,
                browser_key=current.browser_key,
                browser_id=current.params.browser_id,
                browser_type=current.params.browser_type,
                url=current.url,
                browser_pid=current.browser_pid,
                cdp_port=current.cdp_port,
            )
        elif self._starting is not None:
            browser_key, params = self._starting
            status.update(
                browser_state=BrowserState.STARTING.value,
                browser_key=browser_key,
                browser_id=params.browser_id,
                browser_type=params.browser_type,
                url=params.url,
            )
        else:
            status["browser_state"] = BrowserState.STOPPED.value
        return status

    def has_browser(self) -> bool:
        """Whether a browser runs here, or is being started."""
        return self._starting is not None or (self._current is not None and self._current.alive())

    async def stop(self) -> None:
        async with self._lock:
            await self._stop_current()

    # -- starting and stopping --------------------------------------------------------------

    def _record(
        self, browser_key: str, runtime_id: str, params: OpenParams
    ) -> BrowserRuntimeRecord:
        signature = normalize_proxy_signature(
            proxy_type=params.proxy_type,
            proxy_region=params.dynamic_proxy,
            proxy_url=params.custom_proxy,
            static_proxy_id=params.static_proxy_id,
        )
        return BrowserRuntimeRecord(
            browser_key=browser_key,
            session_name=self.session_name,
            browser_id=params.browser_id,
            browser_type=params.browser_type,
            runtime_id=runtime_id,
            browser_state=BrowserState.STARTING.value,
            server_pid=self._server_pid,
            server_started=self._server_started,
            server_socket=self._server_socket,
            boot_id=this_boot(),
            url=params.url,
            proxy_signature_version=state_store.PROXY_SIGNATURE_VERSION,
            proxy_type=signature.proxy_type,
            proxy_region=signature.proxy_region,
            proxy_url=signature.proxy_url,
            static_proxy_id=signature.static_proxy_id,
        )

    def _claim(self, record: BrowserRuntimeRecord) -> BrowserRuntimeRecord | None:
        """Record the start of ``record``'s browser, unless another session's server holds it.

        Returns the record it replaced when that one's session server is gone: what that server
        started may still be there, and must be ended before this start.
        """
        orphan: BrowserRuntimeRecord | None = None

        def claim(current: BrowserRuntimeRecord | None) -> BrowserRuntimeRecord:
            nonlocal orphan
            if current is None or self._owns(current):
                return record
            if runtime_server_stopped(current):
                orphan = current
                return record
            if current.session_name == self.session_name:
                raise OpenRefused(
                    f'Browser "{current.browser_id}" is held by another server of session '
                    f'"{current.session_name}" (process {current.server_pid}), which still runs. '
                    f'End that server ("kill {current.server_pid}": it closes its browser first), '
                    "then open it again.",
                    code=CLIErrorCode.REGISTRY_BROWSER_RUNNING,
                )
            if state_store.runtime_is_routable(current):
                raise OpenRefused(
                    f'Browser "{current.browser_id}" is already running in session '
                    f'"{current.session_name}". Close it there first, or open it in that session.',
                    code=CLIErrorCode.REGISTRY_BROWSER_RUNNING,
                )
            # Held by a live server: a second start beside its own would put two browsers on
            # one profile, and that server still ends the runtime it names when it stops.
            if current.browser_state != BrowserState.STARTING:
                raise OpenRefused(
                    f'Browser "{current.browser_id}" is held by session '
                    f'"{current.session_name}", whose browser has stopped. Open it in that '
                    "session, or end that session first.",
                    code=CLIErrorCode.REGISTRY_BROWSER_RUNNING,
                )
            raise OpenRefused(
                f'Browser "{current.browser_id}" is being started in session '
                f'"{current.session_name}". Try again once that start is over, or open it in '
                "that session.",
                code=KernelErrorCode.ALREADY_STARTING,
                data={"retryable": True, "next_action": "retry"},
            )

        # Under the browser's operations lock, which a delete or an import holds while it checks
        # that no session holds the browser and then changes it: either sees the other. A
        # delete that had it first has removed the record the open read before.
        try:
            with acquire_ops_lock(
                record.browser_id, doing=f'starting it in session "{self.session_name}"'
            ):
                require_still_recorded(record.browser_id)
                state_store.update_browser_runtime_record(record.browser_key, claim)
                self._hold_lease(record.browser_id, BrowserState.STARTING)
        except TideLoomCLIError as exc:  # the lock held too long or broken, the browser gone
            raise OpenRefused(exc.message, code=exc.error_code, data=exc.error_data) from exc
        return orphan

    def _release(self, browser_key: str) -> None:
        """Drop the key's record if it is still this server's."""
        state_store.update_browser_runtime_record(
            browser_key,
            lambda current: None if current is not None and self._owns(current) else current,
        )

    def _owns(self, record: BrowserRuntimeRecord) -> bool:
        """Whether ``record`` names this server (not a gone one whose pid it now has)."""
        return (record.server_pid, record.server_started) == (
            self._server_pid,
            self._server_started,
        )

    async def _start(self, browser_key: str, params: OpenParams) -> _RunningBrowser:
        # Nothing runs here now: a kernel root that moved with the client's root is taken
        # where it is now, never where it was when this server started.
        try:
            config = kernel_config_now(self._settings)
        except RootGoneError as exc:
            raise OpenRefused(str(exc), code=CLIErrorCode.CLI_SETTINGS_INVALID) from exc
        if self._start_service is None or not self._start_service.serves(config):
            self._start_service = StartService(end_waits=self._end_waits, kernel_config=config)
        runtime_id = state_store.runtime_id_for(browser_key)
        record = self._record(browser_key, runtime_id, params)
        orphan = await asyncio.to_thread(self._claim, record)
        self._starting = (browser_key, params)
        try:
            if orphan is not None:
                logger.info(
                    "Ending what the gone session server %s left of browser %s",
                    orphan.server_pid,
                    orphan.browser_id,
                )
                await self._start_service.end_orphan(
                    runtime_id,
                    # A record of another boot names none of our processes.
                    processes=(
                        RecordedProcess(orphan.browser_pid, orphan.browser_started),
                        RecordedProcess(orphan.gateway_pid, orphan.gateway_started),
                    )
                    if in_this_boot(orphan.boot_id)
                    else (),
                    proxy_session_id=orphan.proxy_session_id,
                )
            try:
                refusal = await asyncio.to_thread(
                    self._start_service.run_from,
                    runtime_id,
                    None if params.private else params.browser_id,
                )
            except TideLoomCLIError as exc:  # the browser's lock, held too long elsewhere
                raise OpenRefused(exc.message, code=exc.error_code, data=exc.error_data) from exc
            if refusal is not None:
                raise OpenRefused(refusal, code=CLIErrorCode.CLI_SETTINGS_INVALID)
            result = await self._start_service.service.execute(
                params.browser_id,
                runtime_browser_id=runtime_id,
                browser_name=params.browser_name,
                browser_description=params.browser_description,
                browser_mode="private" if params.private else params.browser_mode,
                proxy_type=params.proxy_type,
                proxy_region=params.dynamic_proxy,
                proxy_url=params.custom_proxy,
                static_proxy_id=params.static_proxy_id,
                headless=not params.headed,
            )
            if not result.success:
                error = result.error
                raise OpenRefused(
                    _told_of_a_full_disk(error.message, self._start_service.paths.root),
                    code=int(error.error_code),
                    name=error.name,
                    data=_retry_data(error),
                )
        except BaseException:
            # Nothing runs for the key now: its record must not say otherwise. (Synchronous, so
            # a cancellation cannot stop it half-way.)
            self._let_go(browser_key, runtime_id, private=params.private)
            raise
        finally:
            self._starting = None
        data = result.data
        # Read right after the start, while both are children of this server.
        browser_started = _start_time(data.browser_pid)
        gateway_started = _start_time(data.gateway_pid)
        running = _RunningBrowser(
            browser_key=browser_key,
            runtime_id=runtime_id,
            params=params,
            url=params.url,
            browser_pid=data.browser_pid,
            browser_started=browser_started,
            gateway_pid=data.gateway_pid,
            gateway_started=gateway_started,
            cdp_port=data.cdp_port,
            proxy_session_id=data.proxy_session_id,
        )
        self._current = running
        await asyncio.to_thread(
            state_store.save_browser_runtime_record,
            record.model_copy(
                update={
                    "browser_state": BrowserState.RUNNING.value,
                    "browser_pid": data.browser_pid,
                    "browser_started": browser_started,
                    "gateway_pid": data.gateway_pid,
                    "gateway_started": gateway_started,
                    "cdp_port": data.cdp_port,
                    "proxy_session_id": data.proxy_session_id,
                }
            ),
        )
        await asyncio.to_thread(self._hold_lease, params.browser_id, BrowserState.RUNNING)
        self._on_browser_change(browser_key)
        return running

    async def _restart_gateway(self, running: _RunningBrowser) -> bool:
        """Start the gateway of ``running`` again, its old one (killed, or stopped) ended first;
        whether it runs again. One that does not leaves the browser to be started afresh."""
        assert self._start_service is not None
        logger.warning(
            "The gateway of browser %s (process %s) has ended or is stopped: starting it again",
            running.browser_key,
            running.gateway_pid,
        )
        await self._start_service.end_gateway(running.runtime_id)
        try:
            result = await self._start_service.service.restart_gateway(running.runtime_id)
        except Exception:  # the browser is started afresh instead
            logger.warning("The gateway restart failed", exc_info=True)
            return False
        if not result.success:
            logger.warning("The gateway could not be started again (%s)", result.error.message)
            return False
        # Named at once, even one that has ended meanwhile: the browser's stop ends it and
        # closes its proxy session.
        old_session = running.proxy_session_id
        running.gateway_pid = result.data.gateway_pid
        running.gateway_started = _start_time(result.data.gateway_pid)
        if result.data.session_id is not None:
            running.proxy_session_id = result.data.session_id
        await asyncio.to_thread(self._record_gateway, running)
        if running.proxy_session_id != old_session:
            await self._start_service.close_proxy_session(old_session)
        return running.gateway_serves()

    def _record_gateway(self, running: _RunningBrowser) -> None:
        """The runtime record names the browser's new gateway and proxy session."""
        update = {
            "gateway_pid": running.gateway_pid,
            "gateway_started": running.gateway_started,
            "proxy_session_id": running.proxy_session_id,
        }
        state_store.update_browser_runtime_record(
            running.browser_key,
            lambda current: (
                current.model_copy(update=update)
                if current is not None and self._owns(current)
                else current
            ),
        )

    async def _stop_current(self, *, ask_to_close: bool = True) -> None:
        running, self._current = self._current, None
        if running is None or self._start_service is None:
            return
        await self._start_service.end(
            running.runtime_id, running.proxy_session_id, ask_to_close=ask_to_close
        )
        await asyncio.to_thread(
            self._let_go,
            running.browser_key,
            running.runtime_id,
            private=running.params.private,
        )
        self._on_browser_change(None)

    def _let_go(self, browser_key: str, runtime_id: str, *, private: bool) -> None:
        """Forget a browser that no longer runs here: its runtime record and the session's
        lease, where they still name this server, and the runtime's folders. Skipped where the
        root is gone: what is at its old path now is another root's."""
        assert self._start_service is not None
        if held_root_gone():
            logger.info("The root is gone: its records of browser %s are left", browser_key)
            return
        try:
            self._release(browser_key)
            clear_session(self.session_name, pid=self._server_pid, started=self._server_started)
        except RootGoneError:  # removed meanwhile
            return
        self._start_service.discard_folders(runtime_id, private=private)

    def _hold_lease(self, browser_id: str, state: BrowserState) -> None:
        """Let the command line see the browser busy in this session while this server lives."""
        try:
            record_session_browser(self.session_name, browser_id, pid=self._server_pid, state=state)
        except OSError:
            logger.warning(
                "Could not record that session %s holds browser %s",
                self.session_name,
                browser_id,
                exc_info=True,
            )


async def _record_url(browser_key: str, url: str) -> None:
    """Set the URL in the browser's runtime record. A small local file written in place when its
    lock is free: handing it to a worker thread and back would cost about as much again. Only
    while another process holds the lock is the wait left to a worker thread."""

    def set_url(record: BrowserRuntimeRecord | None) -> BrowserRuntimeRecord | None:
        return None if record is None else record.model_copy(update={"url": url})

    done, _ = state_store.update_browser_runtime_record_if_free(browser_key, set_url)
    if not done:
        await asyncio.to_thread(state_store.update_browser_runtime_record, browser_key, set_url)


def _told_of_a_full_disk(message: str, kernel_root: Path) -> str:
    """A failed start's ``message`` with the advice for a full disk where it names one, or where
    the disk of the tide-loom root or of the kernel's runtime root has no room left: the start's
    own words (an errno, a bare I/O error) do not say what to do."""
    if FULL_DISK_ADVICE in message:
        return message
    if names_a_full_disk(message) or any(map(no_room_at, (root_as_spelled(), kernel_root))):
        return f"{message} {FULL_DISK_ADVICE}"
    return message


def _retry_data(error: ErrorInfo) -> dict[str, Any] | None:
    """What a start's refusal says of trying again, in the answer's data as this server's own
    refusals carry it: a client tells a start under way elsewhere from a lasting failure."""
    if not error.retryable:
        return None
    return {"retryable": True, "next_action": error.next_action}


def _start_time(pid: int | None) -> str | None:
    return process_start_time(pid) if pid else None
