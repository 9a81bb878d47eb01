"""A cold ``browser open`` in a session: the console script starts the session's server process
(a standby, see ``standby``) before it loads the command line, so that the server's imports
overlap the command line's own rather than follow them.

The arguments are read here before the command line's parser exists, so only its global options
are known: any other shape (help, an option of another command) starts nothing, and the browser
group's own start-ahead (``launcher.browser_server_prestarted``) covers that open later. That
one also decides whether the server is needed after all and discards it when not.
"""

from __future__ import annotations

import contextlib
from collections.abc import Iterator, Sequence

# The command line's global options (``app._global_options``).
_OPTIONS_WITH_VALUE = frozenset({"--session", "--format"})
_FLAGS = frozenset({"--no-auto-dialog", "--verbose"})


def session_of_open(args: Sequence[str]) -> str | None:
    """The session of ``[global options] browser open ...``; none for any other command line."""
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
        elif word not in _FLAGS:
            rest = list(words)
            is_open = word == "browser" and rest[:1] == ["open"] and "--help" not in rest
            return (session or None) if is_open else None
    return None


@contextlib.contextmanager
def server_started_ahead_of_open(args: Sequence[str]) -> Iterator[None]:
    """Within the block, the session's server process loads ahead when ``args`` open a browser
    in a session that shows no server running (one whose files say it runs is left to the
    launch to check); one that no launch took is ended at the block's close."""
    session = session_of_open(args)
    if not session:
        yield  # other commands load nothing more here
        return
    from tide_loom_cli.session.paths import session_paths
    from tide_loom_cli.session.standby import discard_all_waiting, start_ahead

    if not session_paths(session).info.exists():
        start_ahead(session)
    try:
        yield
    finally:
        discard_all_waiting()
