"""Configuration of the command-line client: paths, settings and authentication messages.

The names below are loaded from their modules when first used, so that importing one light
module of the package (``conf.paths``) does not load the settings and their model.
"""

from __future__ import annotations

import importlib

# Seconds the command daemon waits for a browser's lifecycle lock before giving up.
OPEN_GLOBAL_LOCK_TIMEOUT = 60.0

# Name -> the module of this package that defines it.
_LAZY_NAMES = {
    "Settings": "settings",
    "browser_profile_dir": "paths",
    "format_unauthorized_error": "auth",
    "get_settings": "settings",
    "is_unauthorized_error": "auth",
    "registry_path": "paths",
    "root_dir": "paths",
    "save_api_key": "settings",
}

__all__ = ["OPEN_GLOBAL_LOCK_TIMEOUT", *_LAZY_NAMES]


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
