"""The HTTP library's own request log stays off, and so does its transport's step-by-step trace.

The library writes every request's full URL at INFO, and download URLs carry their signatures in
the query. Its transport traces each step of each request at DEBUG, answer headers (cookies,
redirect targets) included, some twenty lines a request: with `--verbose` that was most of an
open's log and a good part of its time. The host's clients log a line of their own per request
instead, with the URL cut down by ``url_for_log``.
"""

from __future__ import annotations

import logging

_LIBRARY_LOGGER = "httpx"
_TRANSPORT_LOGGER = "httpcore"


class _DropRequestLines(logging.Filter):
    """Lets the library's warnings and errors through, never its request lines (INFO)."""

    def filter(self, record: logging.LogRecord) -> bool:
        return record.levelno > logging.INFO


_FILTER = _DropRequestLines()


def keep_library_request_log_off() -> None:
    """Silence the library's request lines whatever level its logger is later set to, and its
    transport's trace unless someone set that logger's level on purpose. The trace is silenced
    by level, not filtered: below it the transport does not even format its lines."""
    library = logging.getLogger(_LIBRARY_LOGGER)
    if _FILTER not in library.filters:
        library.addFilter(_FILTER)
    transport = logging.getLogger(_TRANSPORT_LOGGER)
    if transport.level == logging.NOTSET:
        transport.setLevel(logging.INFO)
