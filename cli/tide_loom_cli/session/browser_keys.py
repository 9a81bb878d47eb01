"""The key that names a browser an open uses: its lifecycle lock, its runtime record and its rows
in the session registry.

A browser with a profile of its own (chrome, chrome-direct, a normal stealth browser) can run
only once, whichever session opens it, so its key is its type and id. A private stealth browser
keeps nothing between runs, so every session gets one of its own: the key adds the session.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from tide_loom_cli.enums import BrowserType
from tide_loom_cli.session.names import usable_session_name


def profile_browser_key(browser_type: str, browser_id: str) -> str:
    """The key of a browser that runs from its own profile (any but a private stealth one)."""
    return f"{browser_type}:{browser_id}"


def open_browser_key(
    *, browser_type: str, browser_id: str, params: Mapping[str, Any], session_name: str
) -> str:
    """The key of the browser an open with ``params`` uses in session ``session_name``.
    ``ValueError`` for a missing browser id; ``RegistryInvalidParamError`` for a session name no
    session can carry, so that such an open ends before anything is recorded or started."""
    if not browser_id:
        raise ValueError("An open needs a browser id.")
    usable_session_name(session_name)
    key = profile_browser_key(browser_type, browser_id)
    private = params.get("private") or params.get("browser_mode") == "private"
    if browser_type == BrowserType.STEALTH and private:
        key += f"@{session_name}"
    return key
