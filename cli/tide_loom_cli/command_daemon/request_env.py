"""The one lock over the daemon's request-scoped process state.

A forwarded command runs with its request's variables in ``os.environ`` and its ``PYTHONPATH``
on ``sys.path``: process-wide, for every thread. The overlay holds this lock for the whole
command, so forwarded commands run one at a time. An open does not wait for them: from its entry
to its answer it reads the daemon's own variables as they were when the running command took the
lock (``reading_daemon_environ``), and so do the tasks and worker threads it starts, so no step
ever sees another request's variables, writes into another client's folders or saves another
request's key as the daemon's own.
"""

from __future__ import annotations

import os
import sys
import threading
from collections.abc import Mapping, Sequence
from contextlib import AbstractContextManager
from importlib.machinery import ModuleSpec, PathFinder
from types import ModuleType, TracebackType

from tide_loom_cli.conf.env import laid_over_environ, reading_environ


class DaemonEnviron(dict[str, str]):
    """A copy of the daemon's own variables, taken while no forwarded command's were laid over
    them."""


class RequestEnvLock:
    """A lock that knows which thread holds it. Not reentrant: a second acquisition on the
    holding thread would wait for itself for ever, so it raises instead."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._holder: int | None = None
        self._daemon_environ = DaemonEnviron(os.environ)
        self._daemon_path = list(sys.path)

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
        # Nobody's variables or path entries are in place between a release and the next
        # acquisition.
        self._daemon_environ = DaemonEnviron(os.environ)
        self._daemon_path = list(sys.path)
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

    def _daemon_own(self) -> tuple[DaemonEnviron, list[str]]:
        """The daemon's own variables and import path: read now while nobody holds the lock,
        otherwise as they were when the holder took it, before it laid its request's over them."""
        if self._lock.acquire(blocking=False):
            try:
                return DaemonEnviron(os.environ), list(sys.path)
            finally:
                self._lock.release()
        return self._daemon_environ, self._daemon_path

    def daemon_environ(self) -> DaemonEnviron:
        return self._daemon_own()[0]

    def daemon_path(self) -> list[str]:
        return self._daemon_own()[1]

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


def daemon_environ() -> Mapping[str, str]:
    """The daemon's own variables as this context reads them: those an open took at its entry,
    while its view is in force here, else as the lock gives them now."""
    variables = laid_over_environ()
    if isinstance(variables, DaemonEnviron):
        return variables
    return REQUEST_ENV_LOCK.daemon_environ()


class DaemonEnvironView:
    """``with`` (one step) or ``async with`` (a whole open, across its awaits): the readers in
    this context, the client's and the kernel's (settings, paths, the session registry, runtime
    records, proxies and certificates), and the tasks and ``asyncio.to_thread`` workers it
    starts, see the daemon's own variables without waiting for a forwarded command to end. A
    view entered inside another keeps the outer one's variables."""

    def __init__(self) -> None:
        self._reading: AbstractContextManager[None] | None = None

    def __enter__(self) -> None:
        self._reading = reading_environ(daemon_environ())
        self._reading.__enter__()

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        reading, self._reading = self._reading, None
        if reading is not None:
            reading.__exit__(exc_type, exc, tb)

    async def __aenter__(self) -> None:
        self.__enter__()

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        self.__exit__(exc_type, exc, tb)


class DaemonImportPath:
    """An import finder for the modules an open loads on first use in the daemon's view (its
    HTTP client's SOCKS support, for one, when the daemon's own proxy asks for it): they are
    searched on the daemon's own import path, never through the entries a forwarded command
    laid over it meanwhile, and one the daemon lacks is missing whatever the client has."""

    @staticmethod
    def find_spec(
        name: str, path: Sequence[str] | None = None, target: ModuleType | None = None
    ) -> ModuleSpec | None:
        # A submodule is searched in its package's folders, which are the daemon's already.
        if path is not None or not isinstance(laid_over_environ(), DaemonEnviron):
            return None
        spec = PathFinder.find_spec(name, REQUEST_ENV_LOCK.daemon_path(), target)
        if spec is None:
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return spec


def search_daemon_path_in_opens() -> None:
    """Put ``DaemonImportPath`` before the import path's own finder, once per process."""
    finders = sys.meta_path
    if DaemonImportPath not in finders:
        finders.insert(finders.index(PathFinder) if PathFinder in finders else 0, DaemonImportPath)


def reading_daemon_environ() -> DaemonEnvironView:
    """The daemon's own variables for the readers in this context (see ``DaemonEnvironView``)."""
    return DaemonEnvironView()
