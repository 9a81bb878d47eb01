"""Session servers' processes started ahead of the launch that needs them (standbys).

A standby loads its modules and waits on its go pipe before it touches anything of the session
(see ``readiness``). The launcher either tells it to begin, and then treats it as a server it
started (``AdoptedProcess``), or discards it. A standby whose starter dies exits by itself: its
go pipe ends.

Light to load: the console script starts one before it loads anything else.
"""

from __future__ import annotations

import contextlib
import os
import subprocess
from collections.abc import Mapping, Sequence
from dataclasses import dataclass

from tide_loom_cli.conf.paths import open_root_now
from tide_loom_cli.session.readiness import GO_FD_ENV, READY_FD_ENV, ROOT_FD_ENV, send_go
from tide_loom_cli.session.server_process import server_argv, server_environment

_EXIT_POLL = 0.05


@dataclass
class Standby:
    process: subprocess.Popen[bytes]
    env: dict[str, str]  # the environment it was started with, less its pipes
    go_fd: int
    ready_fd: int  # where it says that it listens, once it began
    root_identity: str  # the root it holds, by its device and inode

    def begin(self) -> bool:
        """Tell it to begin; false when it is gone (then nothing of it is left open)."""
        if send_go(self.go_fd):
            return True
        os.close(self.ready_fd)
        self.process.wait()
        return False

    def discard(self) -> None:
        # It has touched nothing of the session yet, so it can simply be ended.
        os.close(self.go_fd)
        os.close(self.ready_fd)
        with contextlib.suppress(ProcessLookupError):
            self.process.kill()
        self.process.wait()


def start_standby(argv: Sequence[str], env: Mapping[str, str], root: int) -> Standby:
    """Start ``argv`` (a session server) as a standby with environment ``env``, holding the
    client's root open on ``root`` (the caller's to close).

    Its output goes nowhere until it begins; then it writes to the session's log itself.
    ``OSError`` when it cannot be started.
    """
    go_read, go_write = os.pipe()
    ready_read, ready_write = os.pipe()
    try:
        process = subprocess.Popen(
            list(argv),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            env={
                **env,
                GO_FD_ENV: str(go_read),
                READY_FD_ENV: str(ready_write),
                ROOT_FD_ENV: str(root),
            },
            pass_fds=(go_read, ready_write, root),
            start_new_session=True,
        )
    except BaseException:
        os.close(go_write)
        os.close(ready_read)
        raise
    finally:
        os.close(go_read)
        os.close(ready_write)
    held = os.fstat(root)
    return Standby(process, dict(env), go_write, ready_read, f"{held.st_dev}:{held.st_ino}")


# This process's standbys by session name: at most one each.
_waiting: dict[str, Standby] = {}


def start_ahead(session_name: str) -> None:
    """A standby for the session's server, unless one waits already. One that cannot be
    started only means that the launch starts the server itself."""
    if session_name in _waiting:
        return
    try:
        root = open_root_now()
        try:
            standby = start_standby(server_argv(session_name), server_environment(None), root)
        finally:
            os.close(root)
    except OSError:
        import logging

        logging.getLogger(__name__).debug("Could not start a session server ahead", exc_info=True)
        return
    _waiting[session_name] = standby


def take_waiting(session_name: str) -> Standby | None:
    """The session's standby, now the caller's to begin or discard; none when there is none."""
    return _waiting.pop(session_name, None)


def discard_waiting(session_name: str) -> None:
    standby = _waiting.pop(session_name, None)
    if standby is not None:
        standby.discard()


def discard_all_waiting() -> None:
    for session_name in list(_waiting):
        discard_waiting(session_name)


class AdoptedProcess:
    """A standby that began serving, with what the launcher uses of a process handle."""

    def __init__(self, process: subprocess.Popen[bytes]) -> None:
        self._process = process
        self.pid = process.pid

    @property
    def returncode(self) -> int | None:
        return self._process.poll()

    def send_signal(self, signum: int) -> None:
        self._process.send_signal(signum)

    def kill(self) -> None:
        self._process.kill()

    async def wait(self) -> int:
        import asyncio  # the launcher's loop runs it; the console script starts without asyncio

        while (code := self._process.poll()) is None:
            await asyncio.sleep(_EXIT_POLL)
        return code
