"""The environment variables the client reads, and where it reads them from.

The API key and the server address use the kernel's variables, so one setting serves both.
Those three are read from the kernel's settings module when first asked for: that module
builds its settings model on import, which the command line's start (help, for one) does
without.
"""

from __future__ import annotations

# Where the variables are read from: the process's environment, or a mapping laid over it in one
# context (the command daemon's open path reads the daemon's own while a forwarded command's
# variables are in the process's).
from tide_loom_kernel.infrastructure.runtime.environment import (
    current_environ as environ,
)
from tide_loom_kernel.infrastructure.runtime.environment import (
    expand_home,
    home_dir,
    laid_over_environ,
    reading_environ,
)

TIDELOOM_HOME = "TIDE_LOOM_HOME"
TIDELOOM_SESSION_IDLE_TIMEOUT = "TIDE_LOOM_SESSION_IDLE_TIMEOUT"

__all__ = [
    "TIDELOOM_HOME",
    "TIDELOOM_SESSION_IDLE_TIMEOUT",
    "environ",
    "expand_home",
    "home_dir",
    "laid_over_environ",
    "reading_environ",
]

# Our name -> the kernel's name of the same variable.
_KERNEL_NAMES = {
    "TIDELOOM_API_KEY": "API_KEY_ENV",
    "TIDELOOM_SERVER_URL": "SERVER_URL_ENV",
    "TIDELOOM_KERNEL_ROOT": "KERNEL_ROOT_ENV",
}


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
