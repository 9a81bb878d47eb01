"""How a starting session server tells its launcher that it answers.

The launcher hands the server the write end of a pipe (its number in ``READY_FD_ENV``); the
server writes one line there once it listens, and closes it. The launcher waits for that line,
or for the pipe's end when the server exits first, so it learns both at once rather than
polling the socket.
"""

from __future__ import annotations

import asyncio
import contextlib
import os
from collections.abc import MutableMapping

READY_FD_ENV = "TIDE_LOOM_SESSION_SERVER_READY_FD"
_READY_LINE = b"ready\n"


def take_ready_fd(environ: MutableMapping[str, str]) -> int | None:
    """The server's end of the pipe, if it was given one; the variable is removed, so the
    processes the server starts do not take an unrelated descriptor for it."""
    value = environ.pop(READY_FD_ENV, None)
    try:
        return int(value) if value is not None else None
    except ValueError:
        return None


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
    loop = asyncio.get_running_loop()
    readable = loop.create_future()
    loop.add_reader(read_fd, lambda: readable.done() or readable.set_result(None))
    try:
        await readable
    finally:
        loop.remove_reader(read_fd)
    return os.read(read_fd, len(_READY_LINE)) == _READY_LINE
