"""Configuration of the command-line client: paths, settings and authentication messages.

The names below are loaded from their modules when first used, so that importing one light
module of the package (``conf.paths``) does not load the settings and their model.
"""

from __future__ import annotations

from tide_loom_cli.lazy_names import lazy_names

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


__getattr__, __dir__ = lazy_names(__name__, _LAZY_NAMES, globals())
