"""Configuration of the command-line client: paths, settings and authentication messages."""

from __future__ import annotations

from tide_loom_cli.conf.auth import format_unauthorized_error, is_unauthorized_error
from tide_loom_cli.conf.paths import browser_profile_dir, registry_path, root_dir
from tide_loom_cli.conf.settings import Settings, get_settings, save_api_key

# Seconds the command daemon waits for a browser's lifecycle lock before giving up.
OPEN_GLOBAL_LOCK_TIMEOUT = 60.0

__all__ = [
    "OPEN_GLOBAL_LOCK_TIMEOUT",
    "Settings",
    "browser_profile_dir",
    "format_unauthorized_error",
    "get_settings",
    "is_unauthorized_error",
    "registry_path",
    "root_dir",
    "save_api_key",
]
