"""The session server's socket: accepts the owner's connections, reads one request per
connection, answers it, and stops on "shutdown", SIGTERM or SIGINT, or once idle for its idle
timeout (see ``idle``), stopping its browser. Told to "_retire" (by a launcher whose open needs
other exchange settings), it stops only while it has no browser and no open under way."""

from __future__ import annotations

import asyncio
import contextlib
import logging
import os
import signal
from pathlib import Path
from typing import Any

from pydantic import ValidationError
from tide_loom_kernel.infrastructure.runtime.process_util import process_start_time
from tide_loom_kernel.infrastructure.runtime.user_warnings import collecting_user_warnings

from tide_loom_cli.command_daemon.session.registry import mark_session_ended
from tide_loom_cli.conf.paths import RootGoneError, held_root, held_root_gone
from tide_loom_cli.error_codes import CLIErrorCode, cli_error_name
from tide_loom_cli.errors import TideLoomCLIError
from tide_loom_cli.file_locks import exclusive_file_lock_now
from tide_loom_cli.session.actions import Action
from tide_loom_cli.session.actions.portal import OpenParams
from tide_loom_cli.session.boot import this_boot
from tide_loom_cli.session.client import peer_of
from tide_loom_cli.session.exchange import ExchangeDigests, exchange_settings, stored_settings
from tide_loom_cli.session.layout import (
    ServerInfo,
    remove_server_files,
    remove_session_folder,
    update_server_info,
    write_server_info,
)
from tide_loom_cli.session.paths import SessionPaths, session_paths
from tide_loom_cli.session.protocol import (
    MAX_LINE_BYTES,
    RETIRE,
    data_message,
    decode_message,
    encode_message,
    error_message,
    with_warnings,
)
from tide_loom_cli.session.readiness import report_ready
from tide_loom_cli.session.server.browser_host import BrowserHost, OpenRefused
from tide_loom_cli.session.server.end_waits import end_waits_from
from tide_loom_cli.session.server.faults import FaultMode, FaultOrder
from tide_loom_cli.session.server.idle import IdleClock

logger = logging.getLogger(__name__)

PING = "ping"
ROUTE_STATUS = "_route_status"
SHUTDOWN = "shutdown"
FAULT = "_fault"
_IDLE_RECHECK = 1.0  # seconds; how soon a change of browser or timeout is seen


def _failure(message: str, code: CLIErrorCode) -> dict[str, Any]:
    return error_message(message, code=int(code), name=cli_error_name(code))


class SessionServer:
    def __init__(
        self, paths: SessionPaths, *, faults_allowed: bool = False, ready_fd: int | None = None
    ) -> None:
        self.paths = paths
        self.pid = os.getpid()
        self._faults_allowed = faults_allowed
        self._ready_fd = ready_fd  # where the launcher waits to hear that this server answers
        self._fault = FaultOrder()
        self.started = process_start_time(self.pid)
        self._info: ServerInfo | None = None  # what server.json says, once it listens
        self._handlers: set[asyncio.Task[Any]] = set()
        self._listener: asyncio.Server | None = None
        self._stopping: asyncio.Event | None = None
        self._host: BrowserHost | None = None
        self._idle = IdleClock()
        self._launch_lock: int | None = None  # held from an idle end until the files are gone
        self._retiring = False  # it agreed to stop: it takes no more requests
        self._opens = 0  # opens under way

    async def serve(self) -> None:
        """Listen until told to stop; then stop the browser and remove the server's files."""
        loop = asyncio.get_running_loop()
        self._stopping = asyncio.Event()
        self.paths.ensure_directories()
        socket_path = self.paths.place_socket()
        # Read once: the server reaches the product's server with these for its whole life.
        stored = stored_settings()
        self._info = ServerInfo(
            session_name=self.paths.session_name,
            pid=self.pid,
            process_started=self.started,
            boot_id=this_boot(),
            root_identity=self.paths.root_identity,
            socket=str(socket_path),
            exchange=ExchangeDigests.of(exchange_settings(os.environ, stored)),
        )
        self._host = BrowserHost(
            session_name=self.paths.session_name,
            server_pid=self.pid,
            server_started=self.started,
            server_socket=socket_path,
            on_browser_change=self._publish_browser,
            end_waits=end_waits_from(os.environ),
            settings=stored,
        )
        for signum in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(signum, self._stopping.set)
        socket_path.unlink(missing_ok=True)
        self._listener = await asyncio.start_unix_server(
            self._handle, path=socket_path, limit=MAX_LINE_BYTES
        )
        try:
            os.chmod(socket_path, 0o600)
            write_server_info(self.paths, self._info)
            report_ready(self._ready_fd)
            logger.info("Session server listening", extra={"socket": str(socket_path)})
            idle_end = asyncio.create_task(self._end_when_idle())
            try:
                await self._stopping.wait()
            finally:
                idle_end.cancel()
        finally:
            await self._shut_down()

    async def _shut_down(self) -> None:
        assert self._listener is not None and self._host is not None and self._info is not None
        self._listener.close()
        for task in list(self._handlers):
            task.cancel()
        if self._handlers:
            await asyncio.gather(*self._handlers, return_exceptions=True)
        try:
            await self._host.stop()
            await self._mark_opens_stopped()
        finally:
            paths = self._files()
            if paths is None:  # its root is gone: only its socket, outside the root, is left
                Path(self._info.socket).unlink(missing_ok=True)
            else:
                remove_server_files(paths, self._info)
                remove_session_folder(paths, lock_held=self._launch_lock is not None)
            if self._launch_lock is not None:
                os.close(self._launch_lock)
                self._launch_lock = None
            logger.info("Session server stopped")

    async def _mark_opens_stopped(self) -> None:
        """The daemon's record of the session's opens says what runs: nothing, once this server
        has ended. Marked while the launch lock of an idle end is still held, so no later open's
        mark is touched. A root that is gone keeps no record to mark."""
        if self._files() is None:
            return
        with contextlib.suppress(RootGoneError):  # removed meanwhile
            await mark_session_ended(self.paths.session_name)

    async def _end_when_idle(self) -> None:
        """Stop once idle for the idle timeout. The session's launch lock is taken first and
        kept until the files are gone, so no launch finds this server half stopped; while a
        launch or a stop holds it, they are about to speak to this server anyway."""
        assert self._host is not None and self._stopping is not None
        while True:
            remaining = self._idle.remaining(has_browser=self._host.has_browser())
            if remaining > 0:
                await asyncio.sleep(min(remaining, _IDLE_RECHECK))
                continue
            paths = self._files()
            if paths is None:
                logger.info("The session's root is gone: stopping")
                self._stopping.set()
                return
            try:
                self._launch_lock = exclusive_file_lock_now(
                    paths.launch_lock, doing="ending its server once idle"
                )
            except (OSError, TideLoomCLIError):  # a broken lock file: tried again later
                logger.warning("Cannot take the session's launch lock", exc_info=True)
            if self._launch_lock is None:
                await asyncio.sleep(_IDLE_RECHECK)
                continue
            logger.info(
                "Session server idle for its idle timeout: stopping",
                extra={"idle_timeout": self._idle.timeout, "browser": self._host.has_browser()},
            )
            self._stopping.set()
            return

    def _publish_browser(self, browser_key: str | None) -> None:
        assert self._info is not None
        self._info = self._info.model_copy(update={"browser_key": browser_key})
        paths = self._files()
        if paths is not None:
            update_server_info(paths, self._info)

    def _files(self) -> SessionPaths | None:
        """Where the session's files are now: its root may have been moved since this server
        started (it holds the root, see ``hold_root``). None once the root has no path from
        here (removed): nothing of it is looked for or made at the path it had, where another
        root may be made."""
        if held_root_gone():
            return None
        root = held_root()
        if root is None or root == self.paths.root:
            return self.paths
        try:
            paths = session_paths(self.paths.session_name)
        except RootGoneError:
            return None
        except (OSError, TideLoomCLIError):
            return self.paths
        return paths if paths.root_identity == self.paths.root_identity else self.paths

    # -- one connection ---------------------------------------------------------------------

    async def _handle(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        task = asyncio.current_task()
        assert task is not None
        self._handlers.add(task)
        try:
            assert self._stopping is not None
            if self._stopping.is_set() or self._retiring or not self._peer_is_owner(writer):
                return  # a stopping server takes no more requests
            with self._idle.serving():
                try:
                    action, reply = await self._answer(reader)
                except asyncio.CancelledError:
                    if not self._stopping.is_set():
                        raise
                    # Cut short by this server's stop, which awaits it: a connection dropped
                    # without a word looks like a crash, which an open answers by starting the
                    # session anew. (Ended, not cancelled: asyncio logs a cancelled handler as
                    # an error.)
                    writer.write(encode_message(self._closed_meanwhile()))
                    return
                if reply is None:
                    return  # dropped on order
                writer.write(encode_message(reply))
                await writer.drain()
            self._after_reply(action)
        except ConnectionError:
            pass  # the caller went away; there is nobody to answer
        finally:
            self._handlers.discard(task)
            writer.close()
            if self._retiring:  # answered or not: it agreed, and takes no more requests
                self._stopping.set()

    def _closed_meanwhile(self) -> dict[str, Any]:
        return _failure(
            f'Session "{self.paths.session_name}" was closed before it could answer; run the '
            "command again to start the session anew.",
            CLIErrorCode.SESSION_NOT_FOUND,
        )

    def _peer_is_owner(self, writer: asyncio.StreamWriter) -> bool:
        peer = peer_of(writer.get_extra_info("socket"))
        if peer.uid == os.getuid():
            return True
        logger.warning(
            "Refused a connection of another user", extra={"peer_pid": peer.pid, "uid": peer.uid}
        )
        return False

    async def _answer(self, reader: asyncio.StreamReader) -> tuple[str, dict[str, Any] | None]:
        try:
            request = decode_message(await reader.readline())
        except ValueError as exc:
            return "", _failure(f"Unreadable request: {exc}", CLIErrorCode.CLI_INVALID_ARGUMENT)
        action = request.get("action")
        if not isinstance(action, str):
            return "", _failure('The request names no "action".', CLIErrorCode.CLI_INVALID_ARGUMENT)
        if self._fault.applies_to(action):
            if self._fault.mode is FaultMode.HANG:
                await asyncio.Event().wait()  # until the server stops and cancels it
            return action, None
        return action, await self._dispatch(action, request)

    async def _dispatch(self, action: str, request: dict[str, Any]) -> dict[str, Any]:
        assert self._host is not None
        if action == PING:
            return data_message({"session_name": self.paths.session_name, "pid": self.pid})
        if action == ROUTE_STATUS:
            return data_message(self._host.status())
        if action == Action.OPEN.value:
            self._opens += 1
            try:
                with collecting_user_warnings() as warnings:
                    answer = await self._open(request)
            finally:
                self._opens -= 1
            return with_warnings(answer, warnings)
        if action == SHUTDOWN:
            return data_message({"stopping": True})
        if action == RETIRE:
            return data_message({"stopping": self._agree_to_retire()})
        if action == FAULT:
            return self._take_fault(request.get("params"))
        return _failure(f'Unknown session action "{action}".', CLIErrorCode.COMMAND_UNSUPPORTED)

    async def _open(self, request: dict[str, Any]) -> dict[str, Any]:
        assert self._host is not None
        browser_key = request.get("browser_key")
        if not isinstance(browser_key, str) or not browser_key:
            return _failure("The open names no browser key.", CLIErrorCode.CLI_INVALID_ARGUMENT)
        try:
            params = OpenParams.model_validate(request.get("params") or {})
        except ValidationError as exc:
            return _failure(f"Invalid open parameters: {exc}", CLIErrorCode.CLI_INVALID_ARGUMENT)
        # Taken before the open is tried: a refused first open leaves a server that must end.
        self._idle.take_timeout(params.idle_timeout)
        try:
            result = await self._host.open(browser_key=browser_key, params=params)
        except OpenRefused as exc:
            return error_message(
                exc.message, code=exc.code, name=exc.name or cli_error_name(exc.code), data=exc.data
            )
        except Exception as exc:  # answered, so the caller learns why, and logged with its trace
            logger.exception("Open failed", extra={"browser_key": browser_key})
            return _failure(
                f"The browser could not be opened: {exc}", CLIErrorCode.COMMAND_EXECUTION_FAILED
            )
        return data_message(result.model_dump(mode="json"))

    def _take_fault(self, params: Any) -> dict[str, Any]:
        if not self._faults_allowed:
            return _failure(
                "This session server does not take fault orders.", CLIErrorCode.COMMAND_UNSUPPORTED
            )
        try:
            self._fault = FaultOrder.from_params(params if isinstance(params, dict) else None)
        except ValueError as exc:
            return _failure(f"Invalid fault order: {exc}", CLIErrorCode.CLI_INVALID_ARGUMENT)
        if self._fault.mode is FaultMode.REFUSE:
            # Before the answer, so no caller that has read it can still get in. The socket file
            # stays: callers now get "connection refused".
            assert self._listener is not None
            self._listener.close()
        return data_message(
            {"mode": self._fault.mode.value, "actions": sorted(self._fault.actions)}
        )

    def _agree_to_retire(self) -> bool:
        """Whether this server stops for a launcher that needs one with other settings: only
        while no browser runs or starts here and no open is under way, so that nothing of
        anyone's ends with it."""
        assert self._host is not None
        self._retiring = not self._host.has_browser() and not self._opens
        return self._retiring

    def _after_reply(self, action: str) -> None:
        assert self._stopping is not None
        if action == SHUTDOWN:
            self._stopping.set()
