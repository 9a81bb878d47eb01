"""The environment variables the host's settings are read from.

A process has one environment. The command daemon lays each forwarded command's variables over
it for the length of that command, and a step that must read the daemon's own variables
meanwhile runs with a mapping in their place (``reading_environ``). Every reader of settings,
paths, proxies and certificates reads ``current_environ()``, so that mapping holds for all of
them, in this context only (this thread, or this task and the tasks it starts).
"""

from __future__ import annotations

import os
import sys
from collections.abc import Iterator, Mapping
from contextlib import contextmanager
from contextvars import ContextVar
from pathlib import Path

_LAID_OVER: ContextVar[Mapping[str, str] | None] = ContextVar("laid_over_environ", default=None)


def laid_over_environ() -> Mapping[str, str] | None:
    """The mapping read in place of the process's environment here, or none."""
    return _LAID_OVER.get()


def current_environ() -> Mapping[str, str]:
    """The variables in force here: the process's, or the mapping laid over them."""
    variables = _LAID_OVER.get()
    return os.environ if variables is None else variables


@contextmanager
def reading_environ(variables: Mapping[str, str]) -> Iterator[None]:
    """Readers in this context see ``variables`` in place of the process's environment, which
    another thread may be changing meanwhile."""
    token = _LAID_OVER.set(variables)
    try:
        yield
    finally:
        try:
            _LAID_OVER.reset(token)
        except ValueError:
            # Left in another context than the one it was entered in (a suspended coroutine
            # closed by the garbage collector): the mapping was never in force in this one.
            pass


def home_dir() -> Path:
    """The user's home: ``HOME`` from the variables in force here or, where it is unset or
    empty (an empty one names no folder), the user's home in the password database.

    One rule for the process's own variables and for a mapping laid over them: ``Path.home()``
    would take an empty ``HOME`` for the root folder."""
    home = current_environ().get("USERPROFILE" if sys.platform == "win32" else "HOME")
    if home:
        return Path(home)
    if sys.platform == "win32":
        return Path.home()
    import pwd

    try:
        return Path(pwd.getpwuid(os.getuid()).pw_dir)
    except KeyError:
        raise RuntimeError(
            f"Cannot find your home folder: HOME is not set and user id {os.getuid()} has no "
            "entry in the password database. Set HOME to your home folder."
        ) from None


def expand_home(path: str | os.PathLike[str]) -> Path:
    """``Path(path).expanduser()``, with ``~`` read from the variables in force here."""
    text = os.fspath(path)
    if text == "~" or text.startswith("~/"):
        return home_dir() / text[2:]
    return Path(text).expanduser()  # "~user" comes from the password database
