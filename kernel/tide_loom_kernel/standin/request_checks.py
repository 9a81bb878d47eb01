"""Checks the stand-in server's routes make of what they receive."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any


class BadRequest(ValueError):
    """A request the server answers with 422; the message never holds the request's values."""


def json_object(decode: Callable[[], Any]) -> dict[str, Any]:
    """The request's body as ``decode`` reads it, which must be a JSON object."""
    try:
        body = decode()
    except ValueError:
        body = None
    if not isinstance(body, dict):
        raise BadRequest("body is not a JSON object")
    return body


def query_int(query: dict[str, list[str]], key: str, default: int, limit: int) -> int:
    """The last ``key`` of the query as a whole number from 1 to ``limit``; absent: ``default``."""
    values = query.get(key)
    if not values:
        return default
    try:
        number = int(values[-1])
    except ValueError:
        number = 0
    if not 1 <= number <= limit:
        raise BadRequest(f"{key}: an integer from 1 to {limit} is required")
    return number
