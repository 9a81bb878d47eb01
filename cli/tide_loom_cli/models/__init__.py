"""Response records of the command-line client (pydantic models)."""

from __future__ import annotations

from tide_loom_cli.models.base import CliResponse, ErrorResponse
from tide_loom_cli.models.results import (
    BrowserCreateResult,
    BrowserDeleteResult,
    BrowserItem,
    BrowserListResult,
    BrowserUpdateResult,
    ImportProfileResult,
    ProfileItem,
    ProfileListResult,
    RegionItem,
    RegionsResult,
)
from tide_loom_cli.models.session import OpenResult, StatusResult

__all__ = [
    "BrowserCreateResult",
    "BrowserDeleteResult",
    "BrowserItem",
    "BrowserListResult",
    "BrowserUpdateResult",
    "CliResponse",
    "ErrorResponse",
    "ImportProfileResult",
    "OpenResult",
    "ProfileItem",
    "ProfileListResult",
    "RegionItem",
    "RegionsResult",
    "StatusResult",
]
