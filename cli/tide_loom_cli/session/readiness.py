"""How a starting session server tells its launcher that it answers, and how a server started
ahead of its open learns that it may begin.

The launcher hands the server the write end of a pipe (its number in ``READY_FD_ENV``); the
server writes one line there once it listens, and closes it. The launcher waits for that line,
or for the pipe's end when the server exits first, so it learns both at once rather than
polling the socket.

A server started ahead (a standby) also gets the read end of a second pipe (``GO_FD_ENV``): it
loads its modules, then waits there for one line before it touches any of the session's files.
The pipe's end without that line (its launcher discarded it, or exited) tells it to exit.
"""

from __future__ import annotations

import contextlib
import os
from collections.abc import MutableMapping

READY_FD_ENV = "TIDE_LOOM_SESSION_SERVER_READY_FD"
GO_FD_ENV = "TIDE_LOOM_SESSION_SERVER_GO_FD"
# A descriptor of the client's root that the server holds in place of the root's path.
ROOT_FD_ENV = "TIDE_LOOM_SESSION_SERVER_ROOT_FD"
_READY_LINE = b"ready\n"
_GO_LINE = b"go\n"


def take_ready_fd(environ: MutableMapping[str, str]) -> int | None:
    """The server's end of the pipe, if it was given one; the variable is removed, so the
    processes the server starts do not take an unrelated descriptor for it."""
    return _take_fd(environ, READY_FD_ENV)


def take_go_fd(environ: MutableMapping[str, str]) -> int | None:
    """A standby's end of its go pipe, if it is one; removed from ``environ`` as above."""
    return _take_fd(environ, GO_FD_ENV)


def take_root_fd(environ: MutableMapping[str, str]) -> int | None:
    """The root its launcher held for the server, if it was given one; removed as above."""
    return _take_fd(environ, ROOT_FD_ENV)


def _take_fd(environ: MutableMapping[str, str], name: str) -> int | None:
    value = environ.pop(name, None)
    try:
        return int(value) if value is not None else None
    except ValueError:
        return None


def wait_for_go(fd: int) -> bool:
    """Block until the launcher says go (true) or the pipe ends without it (false)."""
    try:
        with os.fdopen(fd, "rb") as pipe:
            return pipe.readline() == _GO_LINE
    except OSError:
        return False


def send_go(fd: int) -> bool:
    """Tell a standby to begin; false when it is gone already. Closes ``fd`` either way."""
    try:
        os.write(fd, _GO_LINE)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def report_ready(fd: int | None) -> None:
    """Tell the launcher that the server answers now. A launcher that is gone (or a descriptor
    that is not there) is no reason for the server to stop: it is found through its files."""
    if fd is None:
        return
    with contextlib.suppress(OSError):
        try:
            os.write(fd, _READY_LINE)
        finally:
            os.close(fd)


async def wait_until_ready(read_fd: int) -> bool:
    """True once the server reports that it answers; false when the pipe ends without that
    (the server exited before it listened)."""
    import asyncio  # only launchers wait: the console script starts without it

    loop = asyncio.get_running_loop()
    readable = loop.create_future()
    loop.add_reader(read_fd, lambda: readable.done() or readable.set_result(None))
    try:
        await readable
    finally:
        loop.remove_reader(read_fd)
    return os.read(read_fd, len(_READY_LINE)) == _READY_LINE
