"""Where the client keeps its files: everything lives under one root directory.

The root is ``$TIDE_LOOM_HOME`` when set, else ``~/.tide-loom``. It is made absolute at once, so
the command line and the command daemon agree on it whatever their working directories.
"""

from __future__ import annotations

from pathlib import Path

from tide_loom_kernel.infrastructure.runtime.files import safe_component

from tide_loom_cli.conf.env import TIDELOOM_HOME, environ, expand_home, home_dir

REGISTRY_FILE_NAME = "registry.db"
SETTINGS_FILE_NAME = "settings.json"


def root_dir() -> Path:
    configured = environ().get(TIDELOOM_HOME)
    if configured:
        return expand_home(configured).absolute()
    return home_dir() / ".tide-loom"


def registry_path() -> Path:
    """The local browser registry (an SQLite database)."""
    return root_dir() / REGISTRY_FILE_NAME


def settings_path() -> Path:
    """The stored settings, the API key among them (owner-only)."""
    return root_dir() / SETTINGS_FILE_NAME


def kernel_root_dir() -> Path:
    """The kernel's runtime root, inside the client's root."""
    return root_dir() / "kernel"


def browser_profile_dir(browser_id: str) -> Path:
    """The managed profile directory of a Chrome browser.

    Browser ids come from users and from the server: one that is not a plain path component is
    refused (``ValueError``) rather than allowed to point outside the root.
    """
    return root_dir() / "profiles" / safe_component(browser_id, "browser id")
