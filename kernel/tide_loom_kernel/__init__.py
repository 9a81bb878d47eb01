"""Kernel side of tide-loom: browser runtimes, binaries and the product server client."""

from __future__ import annotations

from typing import Any


def __getattr__(name: str) -> Any:
    # Loaded on first use: most importers of the package never need the manager's HTTP stack.
    if name == "BrowserManager":
        from tide_loom_kernel.application.browser_manager import BrowserManager

        return BrowserManager
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
