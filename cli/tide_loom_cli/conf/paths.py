"""Where the client keeps its files: everything lives under one root directory.

The root is ``$TIDE_LOOM_HOME`` when set, else ``~/.tide-loom``. It is resolved at once (made
absolute, its links and ``..`` followed), so the command line, the command daemon and the
session servers agree on it however it was spelled and whatever their working directories. A
root that cannot hold our files (its path is not UTF-8) or that is not the user's own is
refused before anything is read from it or written there.
"""

from __future__ import annotations

import os
from pathlib import Path

from tide_loom_kernel.infrastructure.runtime.files import safe_component, trusted_dir_problem

from tide_loom_cli.conf.env import TIDELOOM_HOME, environ, expand_home, home_dir

REGISTRY_FILE_NAME = "registry.db"
SETTINGS_FILE_NAME = "settings.json"


def root_dir() -> Path:
    """The client's root, resolved; ``RegistryInvalidParamError`` for a path that is not UTF-8
    and ``CLISettingsError`` for a folder that another user owns or may change.

    A process that holds its root (``hold_root``) finds it where that folder is now, and
    ``RootGoneError`` once it has no path from here: never whatever folder its old path names
    now (one made there later is another root)."""
    root = _where_held() if _held is not None else Path(os.path.realpath(root_as_spelled()))
    problem = root_text_problem(root)
    if problem is not None:
        from tide_loom_cli.registry.errors import RegistryInvalidParamError

        raise RegistryInvalidParamError(problem)
    problem = trusted_dir_problem(root)
    if problem is not None:
        from tide_loom_cli.errors import CLISettingsError

        raise CLISettingsError(
            f'The tide-loom folder "{root}" {problem}, so others could read or change what '
            "tide-loom keeps there. Set TIDE_LOOM_HOME to a folder of your own that only you "
            "can write to."
        )
    return root


# A descriptor of the root this process holds (``hold_root``): where that folder is now.
_held: int | None = None
# Where it was when it was taken, for the words of ``RootGoneError``.
_held_at: Path | None = None


class RootGoneError(FileNotFoundError):
    """The root this process holds has no path from here any more: it was removed (or its
    mount is gone) while the process ran."""


def hold_root(fd: int | None = None) -> None:
    """From now on, this process finds its root where that folder is, wherever it is moved on
    its file system while the process runs: for a process that outlives the command that
    started it (a session server), given the root's path as it was then. ``fd``: a descriptor
    of the root that its starter holds (inherited), taken in place of the path."""
    global _held, _held_at
    if _held is not None:
        return
    if fd is None:
        fd = os.open(root_dir(), os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
    else:
        os.set_inheritable(fd, False)
    _held_at = Path(os.readlink(f"/proc/self/fd/{fd}"))
    _held = fd


def open_root_now() -> int:
    """A new descriptor (``O_PATH``) of the root as this process finds it now: the one it
    holds, where it holds one. For a process it starts to hold (the caller closes it)."""
    if _held is not None:
        _where_held()  # gone: nothing is opened elsewhere
        return os.dup(_held)
    return os.open(root_dir(), os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)


def _where_held() -> Path:
    root = held_root()
    if root is None:
        raise RootGoneError(
            f'The tide-loom folder "{_held_at}" this process was started for is gone (removed, '
            "or no longer reachable from here); nothing of it is looked for elsewhere. Run the "
            "command again: it starts anew in the folder TIDE_LOOM_HOME names now."
        )
    return root


def held_root() -> Path | None:
    """The path of the root this process holds, as it is now; none when it holds none or the
    folder has no path that reaches it from here (removed, or its mount gone)."""
    if _held is None:
        return None
    try:
        path = os.readlink(f"/proc/self/fd/{_held}")
        now, held = os.stat(path), os.fstat(_held)
    except OSError:
        return None
    return Path(path) if (now.st_dev, now.st_ino) == (held.st_dev, held.st_ino) else None


def held_root_gone() -> bool:
    """Whether this process holds a root that has no path from here any more."""
    return _held is not None and held_root() is None


def root_as_spelled() -> Path:
    """The root as the variables spell it, made absolute, its links and ``..`` kept."""
    configured = environ().get(TIDELOOM_HOME)
    given = expand_home(configured) if configured else home_dir() / ".tide-loom"
    return given.absolute()


def root_text_problem(root: str | os.PathLike[str]) -> str | None:
    """Why the root ``root`` cannot hold our files, in one line for the user; none when it can.

    Its path travels as text (in JSON, on command lines, to session servers), so it must be
    UTF-8."""
    text = os.fspath(root)
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        shown = os.fsencode(text).decode("utf-8", "backslashreplace")
        return (
            f'The tide-loom folder "{shown}" (TIDE_LOOM_HOME) is not valid UTF-8 text, so '
            "tide-loom cannot keep its files there. Set TIDE_LOOM_HOME to a folder whose path "
            "is UTF-8."
        )
    return None


def registry_path() -> Path:
    """The local browser registry (an SQLite database)."""
    return root_dir() / REGISTRY_FILE_NAME


def settings_path() -> Path:
    """The stored settings, the API key among them (owner-only)."""
    return root_dir() / SETTINGS_FILE_NAME


def kernel_root_dir() -> Path:
    """The kernel's runtime root, inside the client's root."""
    return root_dir() / "kernel"


def browser_profile_dir(browser_id: str) -> Path:
    """The managed profile directory of a Chrome or a stealth browser (a session server
    starts a stealth browser from it).

    Browser ids come from users and from the server: one that is not a plain path component is
    refused (``ValueError``) rather than allowed to point outside the root.
    """
    return profiles_dir() / safe_component(browser_id, "browser id")


def profiles_dir() -> Path:
    """The folder that holds the managed profile directories."""
    return root_dir() / "profiles"
