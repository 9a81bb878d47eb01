"""A session server's process started ahead of the launch that needs it (a standby).

It loads its modules and waits on its go pipe before it touches anything of the session (see
``readiness``). The launcher either tells it to begin, and then treats it as a server it started
(``AdoptedProcess``), or discards it. A standby whose starter dies exits by itself: its go pipe
ends.
"""

from __future__ import annotations

import asyncio
import contextlib
import os
import subprocess
from collections.abc import Mapping, Sequence
from dataclasses import dataclass

from tide_loom_cli.session.readiness import GO_FD_ENV, READY_FD_ENV, send_go

_EXIT_POLL = 0.05


@dataclass
class Standby:
    process: subprocess.Popen[bytes]
    env: dict[str, str]  # the environment it was started with, less its pipes
    go_fd: int
    ready_fd: int  # where it says that it listens, once it began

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


def start_standby(argv: Sequence[str], env: Mapping[str, str]) -> Standby:
    """Start ``argv`` (a session server) as a standby with environment ``env``.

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
            env={**env, GO_FD_ENV: str(go_read), READY_FD_ENV: str(ready_write)},
            pass_fds=(go_read, ready_write),
            start_new_session=True,
        )
    except BaseException:
        os.close(go_write)
        os.close(ready_read)
        raise
    finally:
        os.close(go_read)
        os.close(ready_write)
    return Standby(process, dict(env), go_write, ready_read)


class AdoptedProcess:
    """A standby that began serving, with what the launcher uses of a process handle."""

    def __init__(self, process: subprocess.Popen[bytes]) -> None:
        self._process = process
        self.pid = process.pid

    @property
    def returncode(self) -> int | None:
        return self._process.poll()

    async def wait(self) -> int:
        while (code := self._process.poll()) is None:
            await asyncio.sleep(_EXIT_POLL)
        return code
