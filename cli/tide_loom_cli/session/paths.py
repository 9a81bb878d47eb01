"""Where a session's browser server keeps its files.

Per session, under ``sessions/<tag>/`` of the client's root: ``server.json`` (the running
server, with the socket it listens on), ``server.log`` (the server's run, ``server.log.1`` the
run before) and the launch lock; the folder goes when the session ends. The socket lives in
this user's short socket folder instead (``socket_folder``), since a socket address holds only
about a hundred bytes; when that folder had to be made with a name of its own, the root keeps
its name in ``sessions/socket-folder``. The tag is derived from the root (the folder itself, see
``root_identity``) and the session name, so session names never become file names, two roots
never share a socket, and every path to one root finds the same server.

Light to load: the command line reads it before it loads anything else (``ahead``).
"""

from __future__ import annotations

import hashlib
import os
from dataclasses import dataclass
from pathlib import Path

from tide_loom_kernel.infrastructure.ipc.socket_folder import user_socket_dir
from tide_loom_kernel.infrastructure.runtime.files import ensure_private_dir
from tide_loom_kernel.infrastructure.runtime.run_logs import previous_run_log

from tide_loom_cli.conf.paths import root_dir
from tide_loom_cli.conf.root_identity import root_identity


@dataclass(frozen=True, slots=True)
class SessionPaths:
    session_name: str
    root: Path
    root_identity: str  # the root's device and inode, however it is reached or moved
    directory: Path
    socket_name: str  # its socket's, in the folder that ``place_socket`` gives
    info: Path
    log: Path
    previous_log: Path
    launch_lock: Path

    def ensure_directories(self) -> SessionPaths:
        # Level by level: folders made as parents of another would follow the umask.
        for directory in (self.root, self.directory.parent, self.directory):
            ensure_private_dir(directory)
        return self

    def place_socket(self) -> Path:
        """Where this session's server is to listen, its folder made when missing; an
        ``OSError`` that says what to do when no folder of this user's can hold it. The path a
        server listens on is the one its ``server.json`` records."""
        folder = user_socket_dir(len(self.socket_name), kept_in=self.directory.parent / _KEPT)
        return folder / self.socket_name


_KEPT = "socket-folder"


def _tag(identity: bytes, session_name: str) -> str:
    # The root by what it is, so that every path to it finds one server per session; the name
    # as the file system has it: one that is not UTF-8 still gets a tag (the launch refuses such
    # names, see ``names``).
    return hashlib.sha256(identity + b"\0" + os.fsencode(session_name)).hexdigest()[:16]


def session_paths(session_name: str) -> SessionPaths:
    root = root_dir()
    identity = root_identity(root)
    tag = _tag(identity, session_name)
    directory = root / "sessions" / tag
    return SessionPaths(
        session_name=session_name,
        root=root,
        root_identity=identity.decode("ascii"),
        directory=directory,
        socket_name=f"session-{tag}.sock",
        info=directory / "server.json",
        log=directory / "server.log",
        previous_log=previous_run_log(directory / "server.log"),
        launch_lock=directory / "launch.lock",
    )
