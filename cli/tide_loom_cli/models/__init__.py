"""Response records of the command-line client (pydantic models).

Each record is loaded from its module when first asked for, so a command loads the records it
answers with, not every command's.
"""

from __future__ import annotations

import importlib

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
    "StatusResult": "session",
}

__all__ = list(_LAZY_NAMES)


def __getattr__(name: str) -> object:
    module = _LAZY_NAMES.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f"{__name__}.{module}"), name)
    # From now on a plain global: deleting it leaves the name missing, as in any module.
    globals()[name] = value
    _LAZY_NAMES.pop(name, None)  # another thread may have got here first
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *_LAZY_NAMES})
