"""Messages about the API key: missing, or rejected by the server."""

from __future__ import annotations

import re

from tide_loom_cli.conf.env import TIDELOOM_API_KEY
from tide_loom_cli.conf.settings import get_settings, save_api_key

__all__ = [
    "_build_auth_error_message",
    "build_auth_error_message",
    "format_unauthorized_error",
    "get_settings",
    "is_unauthorized_error",
    "save_api_key",
]

_UNAUTHORIZED = re.compile(
    r"\bunauthori[sz]ed\b"
    r"|\binvalid api[ _-]?key\b"
    r"|\bapi[ _-]?key (?:is )?invalid\b"
    r"|\bhttp 40[13]\b",
    re.IGNORECASE,
)


def build_auth_error_message(command: str) -> str:
    return (
        f'An API key is required for "{command}". Set the {TIDELOOM_API_KEY} environment '
        "variable to your tide-loom API key and run the command again."
    )


_build_auth_error_message = build_auth_error_message


def is_unauthorized_error(message: str) -> bool:
    """Whether a failure text says that the server refused the API key."""
    return bool(_UNAUTHORIZED.search(message or ""))


def format_unauthorized_error(message: str, *, command: str) -> str:
    return (
        f'The server rejected the API key while running "{command}" ({message}). Check the key '
        f"in {TIDELOOM_API_KEY} or in the saved settings, then run the command again."
    )
