"""The ``tide-loom`` console script."""

from __future__ import annotations

import contextlib
import os
import signal
import sys
import traceback
from collections.abc import Iterator
from types import FrameType
from typing import NoReturn, TextIO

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


def _refused_stream(exc: OSError, streams: tuple[TextIO | None, TextIO | None]) -> TextIO | None:
    """Which of ``streams`` (standard output and error as the command began) refused a write
    as ``exc``: the one the failing call held."""
    frames = [frame for frame, _ in traceback.walk_tb(exc.__traceback__)]
    held = frames[-1].f_locals.values() if frames else ()
    return next((s for s in streams if s is not None and any(v is s for v in held)), None)


def _end_refused(exc: OSError, stream: TextIO, stderr: TextIO | None) -> NoReturn:
    """Ends the command whose write to ``stream`` was refused as ``exc``: quietly, as SIGPIPE
    would, where nobody reads standard output; with one line and the status of a lost answer
    where it refused the text; with the status the command had where only a message to standard
    error (``stderr``) was lost (a command line not understood: 2, else that of a failure)."""
    from tide_loom_cli.lost_answer import ANSWER_LOST_EXIT_STATUS, unwritable_output_notice
    from tide_loom_cli.output import CLOSED_PIPE_EXIT_STATUS, silence

    silence(stream)
    if stream is stderr:
        raise SystemExit(getattr(exc.__context__, "exit_code", 1)) from None
    if isinstance(exc, BrokenPipeError):
        raise SystemExit(CLOSED_PIPE_EXIT_STATUS) from None
    with contextlib.suppress(OSError):
        print(unwritable_output_notice(exc), file=stderr, flush=True)
    raise SystemExit(ANSWER_LOST_EXIT_STATUS) from None


@contextlib.contextmanager
def _refused_output_ends_quietly() -> Iterator[None]:
    """The command line's own writes (its help, a usage error) to an output that refuses them
    end the command as its answers do, not in a traceback. A command's answer is handled where
    it is written."""
    streams = (sys.stdout, sys.stderr)
    try:
        yield
    except SystemExit as ending:
        # The command line's parser ends a write to a closed pipe with a status of its own.
        refused = ending.__context__
        if not isinstance(refused, BrokenPipeError):
            raise
        stream = _refused_stream(refused, streams)
        if stream is None:
            raise
        _end_refused(refused, stream, streams[1])
    except OSError as exc:
        stream = _refused_stream(exc, streams)
        if stream is None:
            raise
        _end_refused(exc, stream, streams[1])


def _unread_output() -> TextIO:
    """A pipe whose reader is gone, for a standard output closed at the start (``>&-``): what
    the command line writes there itself (its help) ends the command as an answer would."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    return open(write_end, "w", encoding="utf-8")


def main() -> None:
    if sys.stdout is None:
        sys.stdout = _unread_output()
    with _terminate_as_interrupt(), _refused_output_ends_quietly():
        # Entered before the command line loads: a cold open's session server loads meanwhile.
        with server_started_ahead_of_open(sys.argv[1:]):
            from tide_loom_cli.main import app

            app()


if __name__ == "__main__":
    main()
