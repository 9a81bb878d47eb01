"""Actions that the command line sends to a session's browser server."""

from __future__ import annotations

from enum import StrEnum


class Action(StrEnum):
    OPEN = "open"
