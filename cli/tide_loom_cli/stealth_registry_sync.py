"""Registry look-ups of the open path."""

from __future__ import annotations

from tide_loom_cli.registry import Registry, RegistryBrowser, RegistryBrowserNotFoundError


def get_browser_for_open(registry: Registry, browser_id: str) -> RegistryBrowser:
    """The browser to open; ``RegistryBrowserNotFoundError`` for an id the registry lacks."""
    browser = registry.get_browser(browser_id)
    if browser is None:
        raise RegistryBrowserNotFoundError(
            f'Browser "{browser_id}" not found. Run "tide-loom browser list" to see available '
            "browsers."
        )
    return browser
