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

import contextlib
import errno
import hashlib
import os
import stat
from dataclasses import dataclass
from pathlib import Path

from tide_loom_kernel.infrastructure.ipc.socket_folder import user_socket_dir
from tide_loom_kernel.infrastructure.runtime.files import PRIVATE_DIR_MODE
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
        """Make the session's folder in its root, which must still be the folder these paths
        were made for (``open_root``): the root itself is never made here."""
        root = self.open_root()
        try:
            # Level by level, through the root held: a folder made at the path the root had
            # would be another root.
            for directory in (self.directory.parent, self.directory):
                relative = directory.relative_to(self.root)
                with contextlib.suppress(FileExistsError):
                    os.mkdir(relative, PRIVATE_DIR_MODE, dir_fd=root)
                if not stat.S_ISDIR(os.stat(relative, dir_fd=root).st_mode):
                    raise NotADirectoryError(errno.ENOTDIR, "Not a directory", str(directory))
        finally:
            os.close(root)
        return self

    def open_root(self) -> int:
        """A descriptor of the session's root (``O_PATH``), which must be the folder these
        paths were made for, by its device and inode; ``SessionRootMovedError`` when the folder
        at its path is another one or there is none (it was moved or removed meanwhile)."""
        try:
            fd = os.open(self.root, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
        except (FileNotFoundError, NotADirectoryError):
            raise self._root_moved() from None
        info = os.fstat(fd)
        if b"%d:%d" % (info.st_dev, info.st_ino) != self.root_identity.encode("ascii"):
            os.close(fd)
            raise self._root_moved()
        return fd

    def _root_moved(self) -> Exception:
        from tide_loom_cli.session.errors import SessionRootMovedError

        return SessionRootMovedError(
            f'The tide-loom folder "{self.root}" was moved or removed while this command ran, '
            f'so session "{self.session_name}" is not started there. Run the command again, '
            "with TIDE_LOOM_HOME naming the folder where it is now."
        )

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


def through_descriptor(fd: int, relative: Path) -> Path:
    """The path that reaches ``relative`` inside the folder open on ``fd`` (in this process),
    wherever that folder is now; inside a removed folder, it reaches nothing and makes nothing."""
    return Path(f"/proc/self/fd/{fd}") / relative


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
