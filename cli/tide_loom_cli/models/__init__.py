"""Response records of the command-line client (pydantic models).

Each record is loaded from its module when first asked for, so a command loads the records it
answers with, not every command's.
"""

from __future__ import annotations

from tide_loom_cli.lazy_names import lazy_names

# Name -> the module of this package that defines it.
_LAZY_NAMES = {
    "BrowserCreateResult": "results",
    "BrowserDeleteResult": "results",
    "BrowserItem": "results",
    "BrowserListResult": "results",
    "BrowserUpdateResult": "results",
    "CliResponse": "base",
    "ErrorResponse": "base",
    "ImportProfileResult": "results",
    "OpenResult": "session",
    "ProfileItem": "results",
    "ProfileListResult": "results",
    "RegionItem": "results",
    "RegionsResult": "results",
    "SessionCloseResult": "session",
    "StatusResult": "session",
}

__all__ = list(_LAZY_NAMES)


__getattr__, __dir__ = lazy_names(__name__, _LAZY_NAMES, globals())
