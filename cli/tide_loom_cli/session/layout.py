"""What a session's browser server keeps in its files (``server.json``: the running server,
its pid and start time, its root's device and inode, socket, the browser key it serves and the
digests of its exchange settings; its logs), and when they go; where the files lie is
``paths``."""

from __future__ import annotations

import contextlib
import json
import logging
import os
import time
from pathlib import Path

from pydantic import BaseModel, ConfigDict, Field, ValidationError
from tide_loom_kernel.infrastructure.runtime.files import atomic_write_text
from tide_loom_kernel.infrastructure.runtime.run_logs import begin_run_log

from tide_loom_cli.file_locks import exclusive_file_lock_now, remove_lock_file
from tide_loom_cli.session.exchange import ExchangeDigests
from tide_loom_cli.session.paths import SessionPaths

logger = logging.getLogger(__name__)


def _now_ms() -> int:
    return int(time.time() * 1000)


class ServerInfo(BaseModel):
    """A running session server, as it describes itself in ``server.json``."""

    model_config = ConfigDict(frozen=True)

    session_name: str
    pid: int
    process_started: str | None = None  # its start time: with the pid, it names the process
    boot_id: str | None = None  # the boot it was started in: the pid names no process of another
    # The client root whose session this server serves, by its device and inode: the path it
    # was reached through may have moved, or reach it only from another mount namespace.
    root_identity: str | None = None
    socket: str
    started_at_ms: int = Field(default_factory=_now_ms)
    browser_key: str | None = None  # the browser it currently runs, if any
    exchange: ExchangeDigests | None = None  # the settings it reaches the product's server with


def read_server_info(paths: SessionPaths) -> ServerInfo | None:
    """The server that ``server.json`` names, or none (a damaged file counts as none)."""
    try:
        info = ServerInfo.model_validate(json.loads(paths.info.read_text(encoding="utf-8")))
    except FileNotFoundError:
        return None
    except (ValueError, ValidationError):
        logger.warning("Ignoring a damaged session server file", extra={"path": str(paths.info)})
        return None
    return info


def write_server_info(paths: SessionPaths, info: ServerInfo) -> None:
    atomic_write_text(paths.info, info.model_dump_json() + "\n")


def update_server_info(paths: SessionPaths, info: ServerInfo) -> None:
    """Write ``info`` of a running server, unless another server has taken the session's files
    over since: that one's file stays, so launchers keep reaching it."""
    current = read_server_info(paths)
    if current is None or current.pid == info.pid:
        write_server_info(paths, info)


def begin_log(paths: SessionPaths) -> None:
    """Before a server of the session starts (under the launch lock): the log of the run before
    becomes ``server.log.1``, so the log holds the recent runs only, not every run of the name."""
    begin_run_log(paths.log)


def remove_session_folder(paths: SessionPaths, *, lock_held: bool) -> None:
    """Remove the folder of a session whose server has ended and whose files are gone (its logs
    and launch lock with it), so the root does not keep a folder for every session name ever
    used. Under the launch lock: held by the caller, else taken now (whoever holds it is about
    to use the folder); a folder that holds anything else is left."""
    if not paths.directory.is_dir():
        return
    fd = None if lock_held else exclusive_file_lock_now(paths.launch_lock)
    if not lock_held and fd is None:
        return
    try:
        if paths.info.exists():
            return  # another server of the session took it over
        for log in (paths.log, paths.previous_log):
            with contextlib.suppress(IsADirectoryError):  # a folder there is the user's: kept
                log.unlink(missing_ok=True)
        remove_lock_file(paths.launch_lock)
        with contextlib.suppress(OSError):
            paths.directory.rmdir()
    finally:
        if fd is not None:
            os.close(fd)


def remove_server_files(paths: SessionPaths, server: ServerInfo) -> None:
    """Remove the socket and ``server.json`` of ``server``, unless another server has taken
    them over since."""
    current = read_server_info(paths)
    if current is not None and current.pid != server.pid:
        return
    socket = Path(server.socket)
    if socket.name == paths.socket_name:  # only the session's own, whatever the record says
        socket.unlink(missing_ok=True)
    paths.info.unlink(missing_ok=True)
