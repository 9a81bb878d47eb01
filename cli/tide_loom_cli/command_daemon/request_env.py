"""The one lock over the daemon's request-scoped process state.

A forwarded command runs with its request's variables in ``os.environ`` and its ``PYTHONPATH``
on ``sys.path``: process-wide, for every thread. The overlay holds this lock for the whole
command, and every other daemon step that reads such state (the open path's settings, API-key
and registry look-ups and the session server's environment, in worker threads) holds it for the
length of those reads, so no step ever sees another request's variables and no request's key is
saved as the daemon's own.
"""

from __future__ import annotations

import threading
from types import TracebackType


class RequestEnvLock:
    """A lock that knows which thread holds it. Not reentrant: a second acquisition on the
    holding thread would wait for itself for ever, so it raises instead."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._holder: int | None = None

    def acquire(self) -> bool:
        me = threading.get_ident()
        # Only this thread can have written its own id here, so the read needs no lock.
        if self._holder == me:
            raise RuntimeError(
                "This thread already holds the daemon's request environment (a forwarded "
                "command or an open step runs on it); a nested forwarded command would wait "
                "for itself for ever. Run it after the outer command has returned, or on "
                "another thread."
            )
        self._lock.acquire()
        self._holder = me
        return True

    def release(self) -> None:
        if self._holder != threading.get_ident():
            raise RuntimeError(
                "the request environment lock is released by a thread not holding it"
            )
        self._holder = None
        self._lock.release()

    def locked(self) -> bool:
        return self._lock.locked()

    def __enter__(self) -> RequestEnvLock:
        self.acquire()
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        self.release()


# One per process: courier's overlay and the open path share it.
REQUEST_ENV_LOCK = RequestEnvLock()
