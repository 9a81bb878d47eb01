"""The ``tide-loom`` console script."""

from __future__ import annotations

import contextlib
import os
import signal
import sys
from collections.abc import Iterator
from types import FrameType

from tide_loom_cli.session.ahead import server_started_ahead_of_open


@contextlib.contextmanager
def _terminate_as_interrupt() -> Iterator[None]:
    """Within the block SIGTERM goes the way of SIGINT (a running open is cancelled and cleans
    up after itself, a standby is discarded); after the block the process ends by SIGTERM, as
    its sender expects."""
    received = False

    def interrupt(signum: int, frame: FrameType | None) -> None:
        nonlocal received
        received = True
        handler = signal.getsignal(signal.SIGINT)  # asyncio's while an event loop runs
        if callable(handler):
            handler(signal.SIGINT, frame)
        else:  # ignored or default: a termination still ends the command
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGTERM, interrupt)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)
        if received:
            for stream in (sys.stdout, sys.stderr):
                with contextlib.suppress(Exception):
                    stream.flush()
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            os.kill(os.getpid(), signal.SIGTERM)


def main() -> None:
    with _terminate_as_interrupt():
        # Entered before the command line loads: a cold open's session server loads meanwhile.
        with server_started_ahead_of_open(sys.argv[1:]):
            from tide_loom_cli.main import app

            app()


if __name__ == "__main__":
    main()
