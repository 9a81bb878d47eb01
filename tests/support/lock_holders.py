"""Other processes that hold a lock while a test looks at it from outside."""

from __future__ import annotations

import contextlib
import fcntl
import os
import subprocess
import sys
from collections.abc import Callable, Iterator
from pathlib import Path


@contextlib.contextmanager
def holding_lock(path: Path) -> Iterator[None]:
    """The lock file ``path`` (made where missing) held by the test itself for the block, as a
    launch holds a session's launch lock."""
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


@contextlib.contextmanager
def holding_processes(script: str) -> Iterator[Callable[..., subprocess.Popen]]:
    """`hold(*args)` runs `script` with `args` in a new Python process and returns it once the
    script printed "held" (it then holds its lock until its standard input closes or it is
    killed); every one started is ended on leaving."""
    started = []

    def hold(*args: str) -> subprocess.Popen:
        process = subprocess.Popen(
            [sys.executable, "-c", script, *map(str, args)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        started.append(process)
        assert process.stdout.readline() == "held\n"
        return process

    try:
        yield hold
    finally:
        for process in started:
            process.kill()
            process.wait()
            process.stdin.close()
            process.stdout.close()


def held_elsewhere(lock: Path) -> bool:
    """Whether someone holds the lock of the file at ``lock`` now, tried from a new open of it
    (and not kept when it is free)."""
    fd = os.open(lock, os.O_RDWR)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    finally:
        os.close(fd)
    return False
