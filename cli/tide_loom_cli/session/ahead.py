"""A cold ``browser open`` in a session: the console script starts the session's server process
(a standby, see ``standby``) before it loads the command line, so that the server's imports
overlap the command line's own rather than follow them.

The arguments are read here before the command line's parser exists, with what it would refuse
known from its global options and the open command's own: a command line it would refuse (an
unknown option, a bad format, a missing browser id, help) or a session name no session can carry
starts nothing. The browser group's own start-ahead (``launcher.browser_server_prestarted``)
runs before the open's arguments are parsed, so it follows what was read here
(``may_start_ahead``); it also decides whether the server is needed after all and discards it
when not.
"""

from __future__ import annotations

import contextlib
from collections.abc import Iterator, Sequence

# The command line's global options (``app._global_options``) and their values.
_OPTIONS_WITH_VALUE = frozenset({"--session", "--format"})
_FLAGS = frozenset({"--no-auto-dialog", "--verbose"})
_FORMATS = frozenset({"json", "table"})  # ``OutputFormat``, compared without case
# ``browser open BROWSER_ID [URL] [--headed] [--allow-restart-chrome]``.
_OPEN_FLAGS = frozenset({"--headed", "--allow-restart-chrome"})
_OPEN_ARGUMENTS = (1, 2)  # at least the browser id, at most the URL too

# The session of the open that the console script's command line makes, "" for any other
# command line; none when no console script read this process's command line.
_read_by_console: str | None = None


def session_of_open(args: Sequence[str]) -> str | None:
    """The session of ``[global options] browser open ...`` as the command line would accept
    it; none for any other command line, and for one it would refuse."""
    session = None
    words = iter(args)
    for word in words:
        option, has_value, value = word.partition("=")
        if option in _OPTIONS_WITH_VALUE:
            if not has_value:
                value = next(words, None)
                if value is None:
                    return None
            if option == "--session":
                session = value  # given twice, the last one counts
            elif value.lower() not in _FORMATS:
                return None
        elif word not in _FLAGS:
            rest = list(words)
            is_open = word == "browser" and rest[:1] == ["open"] and _open_accepted(rest[1:])
            return (session or None) if is_open else None
    return None


def _open_accepted(words: Sequence[str]) -> bool:
    """Whether the open command would take ``words``: its flags and one or two arguments, the
    first (the browser id) not empty. Help, or any other option, is refused here."""
    arguments: list[str] = []
    options_end = False
    for word in words:
        if options_end or word == "-" or not word.startswith("-"):
            arguments.append(word)
        elif word == "--":
            options_end = True
        elif word not in _OPEN_FLAGS:
            return False
    low, high = _OPEN_ARGUMENTS
    return low <= len(arguments) <= high and arguments[0] != ""


@contextlib.contextmanager
def server_started_ahead_of_open(args: Sequence[str]) -> Iterator[None]:
    """Within the block, the session's server process loads ahead when ``args`` open a browser
    in a session that shows no server running (one whose files say it runs is left to the
    launch to check); one that no launch took is ended at the block's close. An open in a
    session holds its root from here on (``hold_root``)."""
    global _read_by_console
    session = _usable_session_of_open(args)
    _read_by_console = session or ""
    try:
        if not session:
            yield  # other commands load nothing more here
            return
        from tide_loom_cli.conf.paths import hold_root
        from tide_loom_cli.session.paths import session_paths
        from tide_loom_cli.session.standby import discard_all_waiting, start_ahead

        paths = session_paths(session)
        # From its first step the open finds its root where that folder is: one moved or
        # removed while it runs is followed or refused, never made anew at its old path.
        hold_root()
        if not paths.info.exists():
            start_ahead(session)
        try:
            yield
        finally:
            discard_all_waiting()
    finally:
        _read_by_console = None


def _usable_session_of_open(args: Sequence[str]) -> str | None:
    session = session_of_open(args)
    if not session:
        return None
    from tide_loom_cli.session.names import session_problem_here

    # A name or root the launch refuses (saying why) starts nothing.
    return session if session_problem_here(session) is None else None


def may_start_ahead(session_name: str) -> bool:
    """Whether a server may be started ahead for an open in ``session_name`` before the open's
    arguments are parsed: not when the console script read its command line and found no open
    in that session that the command line would accept."""
    return _read_by_console is None or _read_by_console == session_name
