"""The ``tide-loom`` console script."""

from __future__ import annotations

import contextlib
import os
import signal
import sys
import traceback
from collections.abc import Iterator
from types import FrameType
from typing import TextIO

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


def _refused_stream(exc: OSError) -> TextIO | None:
    """The standard stream whose write failed as ``exc``: the one the failing call held."""
    frames = [frame for frame, _ in traceback.walk_tb(exc.__traceback__)]
    held = frames[-1].f_locals.values() if frames else ()
    return next((s for s in (sys.stdout, sys.stderr) if any(v is s for v in held)), None)


@contextlib.contextmanager
def _refused_output_ends_quietly() -> Iterator[None]:
    """The command line's own writes (its help, a usage error) to an output that refuses them
    end the command with one line and the status of a lost answer, not a traceback. A command's
    answer is handled where it is written."""
    try:
        yield
    except BrokenPipeError:
        raise
    except OSError as exc:
        stream = _refused_stream(exc)
        if stream is None:
            raise
        from tide_loom_cli.lost_answer import ANSWER_LOST_EXIT_STATUS, unwritable_output_notice
        from tide_loom_cli.output import silence

        silence(stream)
        if stream is not sys.stderr:
            with contextlib.suppress(OSError):
                print(unwritable_output_notice(exc), file=sys.stderr, flush=True)
        raise SystemExit(ANSWER_LOST_EXIT_STATUS) from None


def main() -> None:
    with _terminate_as_interrupt(), _refused_output_ends_quietly():
        # Entered before the command line loads: a cold open's session server loads meanwhile.
        with server_started_ahead_of_open(sys.argv[1:]):
            from tide_loom_cli.main import app

            app()


if __name__ == "__main__":
    main()
