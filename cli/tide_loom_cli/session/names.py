"""Which session names a session can carry, under which roots.

A session's name names its lease file and, with the client's root, its server's files and
socket; it travels in JSON and on command lines. So a name is one plain path component of
printable UTF-8 text, and the root is UTF-8 text too.

Light to load: the console script checks a name before it loads the command line (``ahead``).
"""

from __future__ import annotations

import os
import shlex

from tide_loom_kernel.infrastructure.runtime.files import safe_component

from tide_loom_cli.conf.paths import root_dir, root_text_problem
from tide_loom_cli.errors import TideLoomCLIError


def _is_utf8(text: str) -> bool:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


# Beside the C0 and C1 controls and DEL: the two line breaks of Unicode.
_LINE_SEPARATORS = frozenset("\u2028\u2029")


def _has_control_characters(text: str) -> bool:
    return any(
        ord(char) < 0x20 or 0x7F <= ord(char) < 0xA0 or char in _LINE_SEPARATORS for char in text
    )


def _as_typed(text: str) -> str:
    """``text`` with the bytes that were not UTF-8 written as ``\\xNN``."""
    return os.fsencode(text).decode("utf-8", "backslashreplace")


def session_name_problem(session_name: str, root: str | os.PathLike[str]) -> str | None:
    """Why no session can carry ``session_name`` under the client root ``root``, in one line
    for the user; none when it can."""
    if not _is_utf8(session_name):
        return (
            f'Session name "{_as_typed(session_name)}" is not valid UTF-8 text. Give the session '
            "name as UTF-8 (check the character encoding of the terminal or script)."
        )
    if _has_control_characters(session_name):
        return (
            f"Session name {session_name!r} cannot be used: it holds control characters (such "
            "as a line break or a tab). Give a name of printable characters."
        )
    try:
        safe_component(session_name, "session name")
    except ValueError:
        return (
            f"Session name {session_name!r} cannot be used: it must be one plain name, without "
            "path separators."
        )
    return root_text_problem(root)


def session_problem_here(session_name: str) -> str | None:
    """Why no session can carry ``session_name`` under the client's root as read here (the
    root's own refusal, when it has one), in one line for the user; none when it can."""
    try:
        root = root_dir()
    except TideLoomCLIError as exc:
        return exc.message
    return session_name_problem(session_name, root)


def usable_session_name(session_name: str) -> str:
    """The name when a session can carry it under the client's root; else
    ``RegistryInvalidParamError`` saying why."""
    name = str(session_name)
    problem = session_name_problem(name, root_dir())
    if problem is not None:
        # Loaded only for a refusal: the registry's package is heavy for the console's start.
        from tide_loom_cli.registry.errors import RegistryInvalidParamError

        raise RegistryInvalidParamError(problem)
    return name


def close_command(session_name: str) -> str:
    """The command line that closes session ``session_name``, as a user types it."""
    return f"tide-loom session close {shlex.quote(session_name)}"
