"""Waiting until some process opens a file (inotify): the event that tells a test that another
process has reached the step that opens it."""

from __future__ import annotations

import contextlib
import ctypes
import os
import select
from collections.abc import Callable, Iterator
from pathlib import Path

_IN_OPEN = 0x20
# Guards against a hang only: a process that never opens the file fails the test.
_HANG_GUARD_SECONDS = 120


@contextlib.contextmanager
def watching_opens(path: Path) -> Iterator[Callable[[], None]]:
    """Within the block, the function given waits until the file at ``path`` (that file, even
    once moved) is opened by anyone after the block began."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_CLOEXEC)
    if fd < 0:
        raise OSError(ctypes.get_errno(), "inotify_init1")
    try:
        if libc.inotify_add_watch(fd, os.fsencode(path), _IN_OPEN) < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch", str(path))

        def wait() -> None:
            ready, _, _ = select.select([fd], [], [], _HANG_GUARD_SECONDS)
            assert ready, f"nobody opened {path} within {_HANG_GUARD_SECONDS} s"
            os.read(fd, 4096)

        yield wait
    finally:
        os.close(fd)
