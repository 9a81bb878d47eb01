"""Enumerations of the command-line client."""

from __future__ import annotations

from enum import StrEnum

# The kernel and the client share one proxy numbering (0 dynamic, 1 custom, 2 none, 3 static).
from tide_loom_kernel.domain.enums import ProxyType

__all__ = ["BrowserSource", "BrowserState", "BrowserType", "OutputFormat", "ProxyType"]


class BrowserType(StrEnum):
    """Kind of browser; a text enum, so a stored "stealth" compares equal to the member."""

    CHROME = "chrome"
    CHROME_DIRECT = "chrome-direct"
    STEALTH = "stealth"


class BrowserSource(StrEnum):
    """Where a registry record came from."""

    LOCAL = "local"  # created by this client
    SERVER = "server"  # mirrored from the product server
    MIGRATED = "migrated"  # imported from a legacy browser_record.json


class BrowserState(StrEnum):
    """Live state of a browser."""

    RUNNING = "running"
    STARTING = "starting"
    STOPPED = "stopped"


class OutputFormat(StrEnum):
    JSON = "json"
    TABLE = "table"
