"""The environment variables the client reads, and where it reads them from.

The API key and the server address use the kernel's variables, so one setting serves both.
Those three are read from the kernel's settings module when first asked for: that module
builds its settings model on import, which the command line's start (help, for one) does
without.
"""

from __future__ import annotations

import os
import sys
from collections.abc import Iterator, Mapping
from contextlib import contextmanager
from contextvars import ContextVar
from pathlib import Path

TIDELOOM_HOME = "TIDE_LOOM_HOME"
TIDELOOM_SESSION_IDLE_TIMEOUT = "TIDE_LOOM_SESSION_IDLE_TIMEOUT"

# Our name -> the kernel's name of the same variable.
_KERNEL_NAMES = {
    "TIDELOOM_API_KEY": "API_KEY_ENV",
    "TIDELOOM_SERVER_URL": "SERVER_URL_ENV",
    "TIDELOOM_KERNEL_ROOT": "KERNEL_ROOT_ENV",
}


# The variables this context's readers see in place of the process's (see `reading_environ`).
_ENVIRON_VIEW: ContextVar[Mapping[str, str] | None] = ContextVar("environ_view", default=None)


def environ() -> Mapping[str, str]:
    """The variables the client's settings are read from: the process's, or the mapping laid
    over them in this context."""
    view = _ENVIRON_VIEW.get()
    return os.environ if view is None else view


@contextmanager
def reading_environ(variables: Mapping[str, str]) -> Iterator[None]:
    """The client's readers in this context (this thread, or this task) see ``variables`` in
    place of the process's environment, which another thread may be changing meanwhile."""
    token = _ENVIRON_VIEW.set(variables)
    try:
        yield
    finally:
        _ENVIRON_VIEW.reset(token)


def home_dir() -> Path:
    """The user's home as ``Path.home()`` finds it, from the variables in force here."""
    view = _ENVIRON_VIEW.get()
    if view is None:
        return Path.home()
    home = view.get("USERPROFILE" if sys.platform == "win32" else "HOME")
    if home:
        return Path(home)
    if sys.platform == "win32":
        return Path.home()
    import pwd

    return Path(pwd.getpwuid(os.getuid()).pw_dir)


def expand_home(path: str) -> Path:
    """``Path(path).expanduser()``, with ``~`` read from the variables in force here."""
    if path == "~" or path.startswith("~/"):
        return home_dir() / path[2:]
    return Path(path).expanduser()  # "~user" comes from the password database


def __getattr__(name: str) -> str:
    kernel_name = _KERNEL_NAMES.get(name)
    if kernel_name is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from tide_loom_kernel import config

    value = getattr(config, kernel_name)
    # From now on a plain global: deleting it leaves the name missing, as in any module.
    globals()[name] = value
    _KERNEL_NAMES.pop(name, None)  # another thread may have got here first
    return value


def __dir__() -> list[str]:
    return sorted([*globals(), *_KERNEL_NAMES])
