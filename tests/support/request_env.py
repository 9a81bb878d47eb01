"""Watching threads around the daemon's request-environment lock."""

from __future__ import annotations

import sys
import threading

# The one polling helper lives in support.polling; this name stays for tests that import it here.
from support.polling import wait_until  # noqa: F401


def waits_for_request_env(thread: threading.Thread | None = None) -> bool:
    """True while `thread` (any thread when none is named) waits to take the daemon's
    request-environment lock."""
    from tide_loom_cli.command_daemon.request_env import RequestEnvLock

    frames = sys._current_frames()
    for ident, frame in frames.items():
        if thread is not None and ident != thread.ident:
            continue
        while frame is not None:
            if frame.f_code is RequestEnvLock.acquire.__code__:
                return True
            frame = frame.f_back
    return False
