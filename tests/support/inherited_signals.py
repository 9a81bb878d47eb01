"""A hangup the test run was told to ignore, at its default again in the processes it starts."""

from __future__ import annotations

import signal


def _outlive_hangups(signum: int, frame: object) -> None:
    """Does nothing: the run still outlives a hangup, as ``nohup`` asked."""


def hangups_end_started_processes() -> None:
    """A run started under ``nohup`` ignores SIGHUP, and every process it starts would inherit
    that: a session server a test ends with SIGHUP would keep running. A signal this process
    handles, unlike one it ignores, is back at its default in every program it executes."""
    if signal.getsignal(signal.SIGHUP) == signal.SIG_IGN:
        signal.signal(signal.SIGHUP, _outlive_hangups)
