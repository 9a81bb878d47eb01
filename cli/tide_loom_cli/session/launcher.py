"""Finds, starts and stops the sessions' browser servers.

One server process runs per session (module ``tide_loom_cli.session.server``). Starting one is
serialised across processes by the session's launch lock, so two callers never start two
servers for one session; a server that no longer answers is stopped and replaced.

A server reaches the product's server with the settings of the open that started it (see
``exchange``). An open with other ones replaces it while no browser runs in it; otherwise the
open is refused, naming the command that closes the session: its browser is never ended
unasked.

A command that is about to open a browser may start the server's process ahead
(``browser_server_prestarted``; the console script may have done so already, see ``ahead``): it
loads its modules while the command gets the open ready, and the launch, under the lock as
ever, only tells it to begin rather than starting a process.
"""

from __future__ import annotations

import asyncio
import contextlib
import logging
import os
import time
import weakref
from collections.abc import AsyncIterator, Iterator, Mapping
from contextlib import asynccontextmanager
from pathlib import Path

from tide_loom_kernel.infrastructure.runtime.ending import (
    EndWaits,
    LaunchedProcess,
    end_process,
    end_recorded_process,
)
from tide_loom_kernel.infrastructure.runtime.processes import describe_process, spawn_logged

from tide_loom_cli.command_daemon.session import state_store
from tide_loom_cli.command_daemon.session.registry import mark_session_ended
from tide_loom_cli.file_locks import LockHolder, exclusive_file_lock_async
from tide_loom_cli.logging_utils import log_perf
from tide_loom_cli.registry.errors import RegistryStorageError
from tide_loom_cli.session.ahead import may_start_ahead
from tide_loom_cli.session.boot import in_this_boot
from tide_loom_cli.session.client import SessionClient
from tide_loom_cli.session.errors import (
    SessionBusyError,
    SessionNotFoundError,
    SessionProtocolError,
    SessionServerStartError,
    SessionSettingsError,
)
from tide_loom_cli.session.exchange import exchange_settings_of
from tide_loom_cli.session.layout import (
    ServerInfo,
    begin_log,
    read_server_info,
    remove_server_files,
    remove_session_folder,
)
from tide_loom_cli.session.leftovers import (
    RecordedProcess,
    ask_recorded_browser_to_close,
    end_runtime_processes,
)
from tide_loom_cli.session.names import close_command, session_problem_here, usable_session_name
from tide_loom_cli.session.paths import SessionPaths, session_paths, through_descriptor
from tide_loom_cli.session.protocol import RETIRE
from tide_loom_cli.session.readiness import READY_FD_ENV, ROOT_FD_ENV, wait_until_ready
from tide_loom_cli.session.server_process import (
    is_recorded_server,
    server_arguments,
    server_argv,
    server_environment,
)
from tide_loom_cli.session.standby import (
    AdoptedProcess,
    Standby,
    discard_waiting,
    start_ahead,
    take_waiting,
)

__all__ = [
    "SessionNotFoundError",
    "browser_server_prestarted",
    "SessionProtocolError",
    "SessionServerStartError",
    "ensure_browser_server",
    "session_server_running",
    "stop_browser_server",
]

logger = logging.getLogger(__name__)

SERVER_START_TIMEOUT = 30.0
SERVER_STOP_TIMEOUT = 10.0
PING_TIMEOUT = 2.0
_SERVER_END_WAITS = EndWaits(term=SERVER_STOP_TIMEOUT)
# A launch or a stop holds the session's launch lock for a server's start and its stop at most:
# a holder that keeps it longer is stopped (Ctrl-Z) or hung, and is not waited for.
LAUNCH_LOCK_WAIT = SERVER_START_TIMEOUT + SERVER_STOP_TIMEOUT
_EXIT_POLL = 0.05

# Launches of one browser key in this process, for callers that hold no lock of their own.
_launch_locks: weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, dict[str, asyncio.Lock]] = (
    weakref.WeakKeyDictionary()
)
# Servers this process started, with the loop that started them, so their exit can be awaited.
_started: dict[
    Path, tuple[asyncio.AbstractEventLoop, asyncio.subprocess.Process | AdoptedProcess]
] = {}


async def ensure_browser_server(
    browser_key: str,
    *,
    session_name: str,
    server_env: Mapping[str, str] | None = None,
    lock_already_held: bool = False,
    connect_only: bool = False,
) -> SessionClient:
    """A client of the session's browser server, for opens of ``browser_key``.

    With ``connect_only`` nothing is started: ``SessionNotFoundError`` when the session has no
    server. Otherwise a server that does not answer is replaced and a missing one started, its
    environment being this process's with ``server_env`` laid over it. ``lock_already_held``
    says the caller already serialises the opens of this browser key; otherwise this call does.
    A server that cannot be started raises ``SessionServerStartError`` or ``TimeoutError``.
    """
    if not session_name:
        raise ValueError("A session name is required to reach a session's browser server.")
    paths = session_paths(session_name)
    if connect_only:
        return _running_client(paths, browser_key)
    # Before anything starts: a name the session's files cannot carry would leave a server
    # running whose browser nobody can see or stop.
    usable_session_name(session_name)
    if lock_already_held:
        return await _ensure_running(paths, browser_key, server_env)
    async with _launch_lock(browser_key):
        return await _ensure_running(paths, browser_key, server_env)


@contextlib.contextmanager
def browser_server_prestarted(session_name: str) -> Iterator[None]:
    """Within the block, the session's server process loads ahead of the launch that needs it,
    when the session has none running; one the block did not use is ended at its close.

    Nothing of the session (its files, its lock, its log) is touched before the launch."""
    if may_start_ahead(session_name) and _server_needed_ahead(session_name):
        start_ahead(session_name)  # or keep the one the console script started
    else:
        discard_waiting(session_name)
    try:
        yield
    finally:
        discard_waiting(session_name)


def session_server_running(session_name: str) -> bool:
    paths = session_paths(session_name)
    info = read_server_info(paths)
    return info is not None and _is_our_server(paths, info)


async def stop_browser_server(session_name: str, *, timeout: float = SERVER_STOP_TIMEOUT) -> bool:
    """Stop the session's server (and with it its browser); returns whether one was running."""
    paths = session_paths(session_name)
    if read_server_info(paths) is None:
        # One that ended by itself (its idle timeout) left no files, but may be our child still.
        await _reap(paths)
        return False
    async with _session_launch_lock(paths, doing="stopping its server"):
        info = read_server_info(paths)
        if info is None:
            await _reap(paths)
            return False
        running = _is_our_server(paths, info)
        asked = False
        if running:
            try:
                await _client(paths, "", info.socket).send("shutdown", timeout=PING_TIMEOUT)
                asked = True
            except (OSError, TimeoutError):
                pass  # not answering: it is ended below
        if not asked or not await _exited(info, timeout):
            await _end_stale_server(paths, info)
        _remove_files_of_ended(paths, info)
        remove_session_folder(paths, lock_held=True)
        # One that answered has marked them itself; one killed here or before could not.
        await mark_session_ended(paths.session_name)
        await _reap(paths)
        return running


# -- internals ------------------------------------------------------------------------------


@asynccontextmanager
async def _session_launch_lock(paths: SessionPaths, *, doing: str) -> AsyncIterator[None]:
    """The session's launch lock, waited for at most ``LAUNCH_LOCK_WAIT`` seconds, then
    ``SessionBusyError`` naming the session and the process that holds it.

    Waited for through the root held open, so a root moved or removed meanwhile is never made
    anew at its old path; taken, it holds only while the root is still there
    (``SessionRootMovedError`` otherwise)."""

    def busy(holder: LockHolder) -> SessionBusyError:
        who = "another process" if holder.pid is None else f"process {holder.pid}"
        what = f"has been {holder.doing}" if holder.doing else "has held it"
        return SessionBusyError(
            f'Session "{paths.session_name}" is busy: {who} {what} for more than '
            f"{LAUNCH_LOCK_WAIT:g} seconds, longer than a start and a stop take, so it may be "
            "stopped (as by Ctrl-Z) or hung. Let it go on or end it, then run the command again."
        )

    root = paths.open_root()
    taken = False
    try:
        lock = through_descriptor(root, paths.launch_lock.relative_to(paths.root))
        async with exclusive_file_lock_async(
            lock, timeout=LAUNCH_LOCK_WAIT, doing=doing, held_too_long=busy
        ):
            taken = True
            os.close(paths.open_root())
            yield
    except FileNotFoundError:
        if not taken:  # the session's folder went with its root: say so
            os.close(paths.open_root())
        raise
    except RegistryStorageError as exc:
        if taken:
            raise
        # A lock file that cannot serve, named as the user knows its folder.
        held = str(through_descriptor(root, Path()))
        raise RegistryStorageError(exc.message.replace(held, str(paths.root))) from exc
    finally:
        os.close(root)


@asynccontextmanager
async def _launch_lock(browser_key: str) -> AsyncIterator[None]:
    locks = _launch_locks.setdefault(asyncio.get_running_loop(), {})
    async with locks.setdefault(browser_key, asyncio.Lock()):
        yield


def _client(paths: SessionPaths, browser_key: str, socket: str | Path) -> SessionClient:
    return SessionClient(
        session_name=paths.session_name, browser_key=browser_key, socket_path=Path(socket)
    )


def _running_client(paths: SessionPaths, browser_key: str) -> SessionClient:
    info = read_server_info(paths)
    if info is None or not _is_our_server(paths, info):
        raise SessionNotFoundError(f'Session "{paths.session_name}" has no browser server running.')
    return _client(paths, browser_key, info.socket)


async def _answers(client: SessionClient, pid: int) -> bool:
    try:
        reply = await client.send("ping", timeout=PING_TIMEOUT)
    except (OSError, TimeoutError):
        return False
    return reply.ok and (reply.data or {}).get("pid") == pid


async def _ensure_running(
    paths: SessionPaths, browser_key: str, server_env: Mapping[str, str] | None
) -> SessionClient:
    paths.ensure_directories()
    # The server places its socket itself; a user with no folder for it learns why here.
    paths.place_socket()
    env = server_environment(server_env)
    async with _session_launch_lock(paths, doing="starting its server"):
        info = read_server_info(paths)
        if info is not None:
            client = _client(paths, browser_key, info.socket)
            if _is_our_server(paths, info) and await _answers(client, info.pid):
                differing = (
                    []
                    if info.exchange is None
                    else info.exchange.differing(await asyncio.to_thread(exchange_settings_of, env))
                )
                if not differing:
                    return client
                await _retire_server(paths, info, client, differing)
            else:
                await _end_stale_server(paths, info)
                _remove_files_of_ended(paths, info)
                # Killed or crashed, it could not mark its session's opens stopped itself.
                await mark_session_ended(paths.session_name)
        return await _start_server(paths, browser_key, env)


async def _retire_server(
    paths: SessionPaths, info: ServerInfo, client: SessionClient, differing: list[str]
) -> None:
    """Stop the session's server, whose exchange settings ``differing`` are not the open's, if
    it agrees: no browser runs in it and no open is under way. Else ``SessionSettingsError``."""
    reply = await client.send(RETIRE, timeout=PING_TIMEOUT)
    if not (reply.ok and (reply.data or {}).get("stopping") is True):
        raise SessionSettingsError(
            f'Session "{paths.session_name}" reaches the server with other settings than this '
            f"command has ({', '.join(differing)}) and is in use, so it is kept as it is. Close "
            "it to open the browser with this command's settings: "
            f"{close_command(paths.session_name)}"
        )
    logger.info(
        "Replacing the server of session %s: this open reaches the server with other settings "
        "(%s differ)",
        paths.session_name,
        ", ".join(differing),
    )
    if not await _exited(info, SERVER_STOP_TIMEOUT):
        await _end_stale_server(paths, info)
    _remove_files_of_ended(paths, info)
    await mark_session_ended(paths.session_name)
    await _reap(paths)


async def _start_server(
    paths: SessionPaths, browser_key: str, env: dict[str, str]
) -> SessionClient:
    start = time.perf_counter()
    process, ready = await _spawn_until_ready(paths, env)
    info = read_server_info(paths) if ready else None
    client = _client(paths, browser_key, info.socket) if info is not None else None
    if client is not None and await _answers(client, process.pid):
        fields = {
            "stage": "session_server_start",
            "elapsed_ms": round((time.perf_counter() - start) * 1000, 3),
            "session_name": paths.session_name,
            "server_pid": process.pid,
            "started_ahead": isinstance(process, AdoptedProcess),
        }
        log_perf(logger, "Session launcher performance %s", fields)
        return client
    if ready:  # it said it listens, yet does not answer
        await _end_started(process)
    with contextlib.suppress(TimeoutError):
        await asyncio.wait_for(process.wait(), SERVER_STOP_TIMEOUT)
    raise SessionServerStartError(
        f'The browser server of session "{paths.session_name}" exited while starting '
        f"({describe_process(process)})."
    )


def _server_needed_ahead(session_name: str) -> bool:
    if session_problem_here(session_name) is not None:
        return False  # the open itself says what is wrong with the name or the root
    return not session_server_running(session_name)


def _take_standby(paths: SessionPaths, env: Mapping[str, str]) -> Standby | None:
    """The session's standby, told to begin; none when there is none, it was started with
    another environment or root than this launch's, or it is gone."""
    standby = take_waiting(paths.session_name)
    if standby is None:
        return None
    if standby.env != env or standby.root_identity != paths.root_identity:
        standby.discard()
        return None
    return standby if standby.begin() else None


async def _spawn_until_ready(
    paths: SessionPaths, env: dict[str, str]
) -> tuple[asyncio.subprocess.Process | AdoptedProcess, bool]:
    """Start the session's server with environment ``env`` (or tell its standby to begin) and
    wait until it says that it listens: (its process, true), or until it exits first: (its
    process, false)."""
    begin_log(paths)
    standby = _take_standby(paths, env)
    if standby is not None:
        process: asyncio.subprocess.Process | AdoptedProcess = AdoptedProcess(standby.process)
        ready_read = standby.ready_fd
    else:
        ready_read, ready_write = os.pipe()
        root = None
        try:
            # The server holds the very folder this launch checked, never what its path names.
            root = paths.open_root()
            process = await spawn_logged(
                server_argv(paths.session_name),
                log_file=paths.log,
                env={**env, READY_FD_ENV: str(ready_write), ROOT_FD_ENV: str(root)},
                pass_fds=(ready_write, root),
            )
        except BaseException:
            os.close(ready_read)
            raise
        finally:
            os.close(ready_write)  # the server holds the only write end: its exit ends the pipe
            if root is not None:
                os.close(root)
    try:
        _started[paths.directory] = (asyncio.get_running_loop(), process)
        try:
            async with asyncio.timeout(SERVER_START_TIMEOUT):
                return process, await wait_until_ready(ready_read)
        except TimeoutError:
            await _end_started(process)
            raise TimeoutError(
                f'The browser server of session "{paths.session_name}" did not answer within '
                f"{SERVER_START_TIMEOUT:g} seconds; see its log {paths.log}."
            ) from None
    finally:
        os.close(ready_read)


async def _end_started(process: asyncio.subprocess.Process | AdoptedProcess) -> None:
    """End a server this process started, through its handle (a handle never signals a pid that
    has passed to another process): SIGTERM, then SIGKILL."""
    await end_process(LaunchedProcess(process), _SERVER_END_WAITS)


async def _exited(info: ServerInfo, timeout: float) -> bool:
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while is_recorded_server(info.pid, info.process_started, info.boot_id, info.session_name):
        if loop.time() > deadline:
            return False
        await asyncio.sleep(_EXIT_POLL)
    return True


def _is_our_server(paths: SessionPaths, info: ServerInfo) -> bool:
    """Whether ``server.json`` names a live server of this root's session: the process recorded
    (its start time, in this boot), recorded for this root (its device and inode, whatever path
    the server was given: the root may have moved since) and session name, running the server's
    command line. A pid that now runs another process, maybe another root's server of a session
    with the same name, is not ours."""
    return (
        info.session_name == paths.session_name
        and info.root_identity == paths.root_identity
        and is_recorded_server(info.pid, info.process_started, info.boot_id, paths.session_name)
    )


def _remove_files_of_ended(paths: SessionPaths, info: ServerInfo) -> None:
    """Remove the files of the session's server ``info`` once it has ended: a server of ours
    still running keeps them, or nothing could reach it any more."""
    if not _is_our_server(paths, info):
        remove_server_files(paths, info)


def _ran_by(record: state_store.BrowserRuntimeRecord, info: ServerInfo) -> bool:
    """Whether the runtime ``record`` names the server of ``info`` (its pid and start time)."""
    return (record.server_pid, record.server_started) == (info.pid, info.process_started)


async def _end_stale_server(paths: SessionPaths, info: ServerInfo) -> None:
    """End a server of ours that no longer answers (SIGTERM, then SIGKILL), its browser asked
    to close over DevTools first (the server's end ends it); when it was killed before it could
    stop its browser, end that browser too. What the files name but is not
    provably ours is left alone: the caller drops the files.

    The browser's runtime record stays: the next open of that browser finds its owner gone and
    closes what only a session server can close (the proxy session, the kernel's record).
    """
    record = None
    if info.browser_key and info.process_started and info.root_identity == paths.root_identity:
        record = await asyncio.to_thread(state_store.load_browser_runtime_record, info.browser_key)
        # One of another boot names none of our processes.
        if record is not None and not (_ran_by(record, info) and in_this_boot(record.boot_id)):
            record = None
    if record is not None:
        # Before its server ends: the browser ends with it, without saving what it holds.
        browser = RecordedProcess(record.browser_pid, record.browser_started)
        await ask_recorded_browser_to_close(browser, record.cdp_port)
    if _is_our_server(paths, info):
        await end_recorded_process(
            info.pid,
            info.process_started,
            arguments=server_arguments(paths.session_name),
            waits=_SERVER_END_WAITS,
        )
    if record is not None:
        await end_runtime_processes(
            (browser, RecordedProcess(record.gateway_pid, record.gateway_started))
        )
    await _reap(paths)


async def _reap(paths: SessionPaths) -> None:
    started = _started.pop(paths.directory, None)
    if started is None:
        return
    loop, process = started
    # An asyncio handle can be awaited only on the loop that made it; a server started ahead is
    # a plain child, reaped from any.
    awaitable_here = isinstance(process, AdoptedProcess) or loop is asyncio.get_running_loop()
    if awaitable_here and process.returncode is None:
        with contextlib.suppress(TimeoutError):
            await asyncio.wait_for(process.wait(), SERVER_STOP_TIMEOUT)
