"""Where Chrome keeps its user-data directories on this machine.

Only the standard locations under the user's home directory are looked at (on Windows under
``%LOCALAPPDATA%``); the home directory and the platform are read at each call.
"""

from __future__ import annotations

import sys
from dataclasses import dataclass
from pathlib import Path

from tide_loom_cli.conf.env import environ, home_dir

# (browser name, path below the platform's base directory); the first is Chrome's stable channel.
_LINUX = (
    ("Google Chrome", ".config/google-chrome"),
    ("Google Chrome Beta", ".config/google-chrome-beta"),
    ("Google Chrome Dev", ".config/google-chrome-unstable"),
    ("Chromium", ".config/chromium"),
)
_MACOS = (
    ("Google Chrome", "Library/Application Support/Google/Chrome"),
    ("Google Chrome Beta", "Library/Application Support/Google/Chrome Beta"),
    ("Google Chrome Dev", "Library/Application Support/Google/Chrome Dev"),
    ("Chromium", "Library/Application Support/Chromium"),
)
_WINDOWS = (
    ("Google Chrome", "Google/Chrome/User Data"),
    ("Google Chrome Beta", "Google/Chrome Beta/User Data"),
    ("Google Chrome Dev", "Google/Chrome Dev/User Data"),
    ("Chromium", "Chromium/User Data"),
)


@dataclass(frozen=True)
class ChromeUserDataDir:
    browser_name: str
    path: Path


def _base_and_layout() -> tuple[Path, tuple[tuple[str, str], ...]]:
    home = home_dir()
    if sys.platform == "win32":
        local_app_data = environ().get("LOCALAPPDATA")
        base = Path(local_app_data) if local_app_data else home / "AppData" / "Local"
        return base, _WINDOWS
    if sys.platform == "darwin":
        return home, _MACOS
    return home, _LINUX


def chrome_user_data_dirs() -> list[ChromeUserDataDir]:
    """The user-data directories of the Chrome channels (and Chromium) that exist here."""
    base, layout = _base_and_layout()
    found = [ChromeUserDataDir(name, base / relative) for name, relative in layout]
    return [entry for entry in found if entry.path.is_dir()]


def get_default_chrome_user_data_dir() -> Path | None:
    """Chrome's own (stable channel) user-data directory, or none when it does not exist."""
    base, layout = _base_and_layout()
    path = base / layout[0][1]
    return path if path.is_dir() else None
