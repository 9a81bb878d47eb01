"""Source profiles: what a profile id of ``browser list-profiles`` names, and where it lives.

A profile id is a local Chrome profile's registry id, or "browser:" followed by the id of a
browser of the registry: its managed profile, or for a chrome-direct browser the user's own
Chrome profile that it drives.
"""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path
from typing import Any

from tide_loom_cli.conf.paths import browser_profile_dir, registry_path
from tide_loom_cli.enums import BrowserType
from tide_loom_cli.profile.chrome_profiles import LOCAL_SOURCE, local_profile_at
from tide_loom_cli.registry import Registry
from tide_loom_cli.registry.validation import plain_name

MANAGED_PREFIX = "browser:"
MANAGED_SOURCE = "managed"


@dataclass(frozen=True)
class ProfileSource:
    """A profile that can seed a browser."""

    source_type: str  # LOCAL_SOURCE (a Chrome profile of this machine) or MANAGED_SOURCE
    profile_id: str
    path: str
    profile_name: str


def browser_profile_path(browser_id: str, browser_type: Any) -> Path:
    """Where a managed browser's profile lives: for a Chrome and a stealth browser alike its
    managed directory, the folder a session server starts a stealth browser from."""
    BrowserType(browser_type)  # refuses what is no browser type
    return browser_profile_dir(plain_name(browser_id))


def _local_source(profile_id: str, path: str | None, name: str | None) -> ProfileSource | None:
    local = local_profile_at(path) if path else None
    if local is None:
        return None
    return ProfileSource(LOCAL_SOURCE, profile_id, local.path, name or local.profile_name)


def _browser_source(registry: Registry, profile_id: str) -> ProfileSource | None:
    browser = registry.get_browser(profile_id[len(MANAGED_PREFIX) :])
    if browser is None:
        return None
    if browser.type != BrowserType.CHROME_DIRECT:
        path = str(browser_profile_path(browser.id, browser.type))
        return ProfileSource(MANAGED_SOURCE, profile_id, path, browser.name)
    # A chrome-direct browser drives one of the user's Chrome profiles: its recorded path, or
    # the local profile it was created from (never another browser's: that could loop).
    path = browser.profile
    source = browser.source_profile
    if not path and source and not source.startswith(MANAGED_PREFIX):
        row = registry.get_profile(source)
        path = row["path"] if row else None
    return _local_source(profile_id, path, browser.name)


def resolve_profile(profile_id: str) -> ProfileSource | None:
    """The profile named ``profile_id``; none when no profile has that id, or when a local
    profile's directory is gone."""
    text = str(profile_id)
    path = registry_path()
    if not path.exists():
        return None  # no registry yet, so no profile has an id
    registry = Registry(registry_path=path)
    if text.startswith(MANAGED_PREFIX):
        return _browser_source(registry, text)
    row = registry.get_profile(text)
    return _local_source(text, row["path"], None) if row else None
