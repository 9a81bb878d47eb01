"""Warnings for the user of the command that met them, not for a log alone.

A step deep inside a start (an install) may find what only the user can put right. It logs the
warning where it runs; a host that runs such steps for a command of another process (a session
server, for the command line) collects what one request warned of and hands it back with the
answer, so that the command shows it too.
"""

from __future__ import annotations

import logging
from collections.abc import Iterator
from contextlib import contextmanager
from contextvars import ContextVar

# Tasks and worker threads a request starts copy the context, and with it this same list.
_COLLECTED: ContextVar[list[str] | None] = ContextVar("user_warnings", default=None)


def warn_user(logger: logging.Logger, text: str) -> None:
    """Log ``text`` as a warning, and keep it for the request being served here, once."""
    logger.warning("%s", text)
    collected = _COLLECTED.get()
    if collected is not None and text not in collected:
        collected.append(text)


@contextmanager
def collecting_user_warnings() -> Iterator[list[str]]:
    """The warnings given to the user within the block, in their order."""
    collected: list[str] = []
    token = _COLLECTED.set(collected)
    try:
        yield collected
    finally:
        _COLLECTED.reset(token)
