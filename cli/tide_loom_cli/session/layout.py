"""Where a session's browser server keeps its files.

Per session, under ``sessions/<tag>/`` of the client's root: ``server.json`` (the running
server: pid, socket, the browser key it serves), ``server.log`` and the launch lock. The socket
lives in a short owner-only directory of the temp dir instead, since a socket address holds
only about a hundred bytes. The tag is derived from the root and the session name, so session
names never become file names and two roots never share a socket.
"""

from __future__ import annotations

import hashlib
import json
import logging
import os
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

from pydantic import BaseModel, ConfigDict, Field, ValidationError
from tide_loom_kernel.infrastructure.runtime.files import (
    atomic_write_text,
    ensure_owner_only_dir,
    ensure_private_dir,
)

from tide_loom_cli.conf.paths import root_dir

logger = logging.getLogger(__name__)


@dataclass(frozen=True, slots=True)
class SessionPaths:
    session_name: str
    directory: Path
    socket: Path
    info: Path
    log: Path
    launch_lock: Path

    def ensure_directories(self) -> SessionPaths:
        ensure_private_dir(self.directory)
        ensure_owner_only_dir(self.socket.parent)
        return self


def _tag(session_name: str) -> str:
    identity = f"{root_dir()}\0{session_name}".encode()
    return hashlib.sha256(identity).hexdigest()[:16]


def session_paths(session_name: str) -> SessionPaths:
    tag = _tag(session_name)
    directory = root_dir() / "sessions" / tag
    socket_dir = Path(tempfile.gettempdir()) / f"tide-loom-{os.getuid()}"
    return SessionPaths(
        session_name=session_name,
        directory=directory,
        socket=socket_dir / f"session-{tag}.sock",
        info=directory / "server.json",
        log=directory / "server.log",
        launch_lock=directory / "launch.lock",
    )


def _now_ms() -> int:
    return int(time.time() * 1000)


class ServerInfo(BaseModel):
    """A running session server, as it describes itself in ``server.json``."""

    model_config = ConfigDict(frozen=True)

    session_name: str
    pid: int
    socket: str
    started_at_ms: int = Field(default_factory=_now_ms)
    browser_key: str | None = None  # the browser it currently runs, if any


def read_server_info(paths: SessionPaths) -> ServerInfo | None:
    """The server that ``server.json`` names, or none (a damaged file counts as none)."""
    try:
        return ServerInfo.model_validate(json.loads(paths.info.read_text(encoding="utf-8")))
    except FileNotFoundError:
        return None
    except (ValueError, ValidationError):
        logger.warning("Ignoring a damaged session server file", extra={"path": str(paths.info)})
        return None


def write_server_info(paths: SessionPaths, info: ServerInfo) -> None:
    atomic_write_text(paths.info, info.model_dump_json() + "\n")


def remove_server_files(paths: SessionPaths, pid: int) -> None:
    """Remove the socket and ``server.json`` of the server ``pid``, unless another server has
    taken them over since."""
    info = read_server_info(paths)
    if info is not None and info.pid != pid:
        return
    for path in (paths.socket, paths.info):
        path.unlink(missing_ok=True)
