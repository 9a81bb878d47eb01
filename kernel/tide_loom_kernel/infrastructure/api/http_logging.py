"""The HTTP library's own request log stays off.

It writes every request's full URL at INFO, and download URLs carry their signatures in the
query. The host's clients log a line of their own instead, with the URL cut down by
``url_for_log``.
"""

from __future__ import annotations

import logging

_LIBRARY_LOGGER = "httpx"


class _DropRequestLines(logging.Filter):
    """Lets the library's warnings and errors through, never its request lines (INFO)."""

    def filter(self, record: logging.LogRecord) -> bool:
        return record.levelno > logging.INFO


_FILTER = _DropRequestLines()


def keep_library_request_log_off() -> None:
    """Silence the library's request lines whatever level its logger is later set to."""
    library = logging.getLogger(_LIBRARY_LOGGER)
    if _FILTER not in library.filters:
        library.addFilter(_FILTER)
