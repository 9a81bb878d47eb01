"""Where a session's browser server keeps its files.

Per session, under ``sessions/<tag>/`` of the client's root: ``server.json`` (the running
server), ``server.log`` and the launch lock. The socket lives in a short owner-only directory
of the temp dir instead, since a socket address holds only about a hundred bytes. The tag is
derived from the root and the session name, so session names never become file names and two
roots never share a socket.

Light to load: the command line reads it before it loads anything else (``ahead``).
"""

from __future__ import annotations

import hashlib
import os
import tempfile
from dataclasses import dataclass
from pathlib import Path

from tide_loom_kernel.infrastructure.runtime.files import ensure_owner_only_dir, ensure_private_dir

from tide_loom_cli.conf.paths import root_dir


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
