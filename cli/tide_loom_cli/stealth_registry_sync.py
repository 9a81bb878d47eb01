"""Registry look-ups of the open path."""

from __future__ import annotations

from tide_loom_cli.conf.paths import registry_path
from tide_loom_cli.registry import Registry, RegistryBrowser, RegistryBrowserNotFoundError


def _not_found(browser_id: str) -> RegistryBrowserNotFoundError:
    return RegistryBrowserNotFoundError(
        f'Browser "{browser_id}" not found. Run "tide-loom browser list" to see available browsers.'
    )


def get_browser_for_open(registry: Registry, browser_id: str) -> RegistryBrowser:
    """The browser to open; ``RegistryBrowserNotFoundError`` for an id the registry lacks."""
    browser = registry.get_browser(browser_id)
    if browser is None:
        raise _not_found(browser_id)
    return browser


def require_still_recorded(browser_id: str) -> None:
    """``RegistryBrowserNotFoundError``, as the open's look-up says it, unless the registry
    still holds browser ``browser_id`` (a delete may have removed it since the open read it).
    A registry file that is gone holds none, and is not made here: the first command that
    opens it seeds it from the server."""
    path = registry_path()
    if not path.exists() or Registry(path).get_browser(browser_id) is None:
        raise _not_found(browser_id)
