"""A thin client of the server's browser resources below ``/v2/browser``.

Each method makes one request and returns the decoded answer unchanged; failures are the
base client's exceptions. A custom proxy URL never travels as such: it is sent as its parts.
"""

from __future__ import annotations

from typing import Any
from urllib.parse import quote, urlparse

from tide_loom_kernel.config import LISTING_TIMEOUT_ENV
from tide_loom_kernel.domain.enums import ProxyType
from tide_loom_kernel.infrastructure.api.http_client import BaseHttpClient

BROWSERS_PATH = "/v2/browser"

_PROXY_FIELD_DEFAULTS = {
    "proxy_protocol": "",
    "proxy_host": "",
    "proxy_port": 0,
    "proxy_username": "",
    "proxy_password": "",
}


def browser_path(browser_id: object) -> str:
    # Escaped: an id holding "/" or "?" must not reach another resource.
    return f"{BROWSERS_PATH}/{quote(str(browser_id), safe='')}"


def proxy_fields(proxy_url: str, *, all_fields: bool) -> dict[str, Any]:
    """The parts of a proxy URL under the server's names; ``ValueError`` for a bad port.

    With ``all_fields`` every field is present (empty text, or port 0, for a missing part);
    otherwise only the parts the URL has.
    """
    parts = urlparse(proxy_url)
    values = {
        "proxy_protocol": parts.scheme,
        "proxy_host": parts.hostname,
        "proxy_port": parts.port,
        "proxy_username": parts.username,
        "proxy_password": parts.password,
    }
    if all_fields:
        return {key: values[key] or default for key, default in _PROXY_FIELD_DEFAULTS.items()}
    return {key: value for key, value in values.items() if value}


def _present(**values: Any) -> dict[str, Any]:
    return {key: value for key, value in values.items() if value is not None}


class BrowserApiClient(BaseHttpClient):
    async def create_browser(
        self,
        name: str,
        description: str | None = None,
        mode: str = "normal",
        proxy: str | None = None,
        proxy_type: int | None = None,
        proxy_region: str | None = None,
        static_proxy_id: int | None = None,
    ) -> dict[str, Any]:
        body: dict[str, Any] = {"name": name, "mode": mode}
        body |= _present(
            description=description,
            proxy_type=proxy_type,
            proxy_region=proxy_region,
            static_proxy_id=static_proxy_id,
        )
        if proxy and proxy_type == int(ProxyType.CUSTOM):
            body |= proxy_fields(proxy, all_fields=False)
        return await self._post(BROWSERS_PATH, body)

    async def update_browser(
        self,
        browser_id: str,
        name: str | None = None,
        description: str | None = None,
        mode: str | None = None,
        proxy_type: int | None = None,
        proxy_region: str | None = None,
        proxy: str | None = None,
        static_proxy_id: int | None = None,
    ) -> dict[str, Any]:
        """Change the given fields; a field given as none stays as it is on the server."""
        body = _present(
            name=name,
            description=description,
            mode=mode,
            proxy_type=proxy_type,
            proxy_region=proxy_region,
            static_proxy_id=static_proxy_id,
        )
        if proxy is not None:
            body |= proxy_fields(proxy, all_fields=True)
        return await self._request("PUT", browser_path(browser_id), body)

    async def delete_browser(self, browser_id: str) -> dict[str, Any]:
        return await self._request("DELETE", browser_path(browser_id))

    async def get_browser(self, browser_id: str) -> dict[str, Any]:
        """One browser. Callers check a listing with it and go on without it, so it waits
        ``listing_timeout`` as the listing does."""
        return await self._request(
            "GET",
            browser_path(browser_id),
            timeout=(self._settings.listing_timeout, LISTING_TIMEOUT_ENV),
        )

    async def list_browsers(self, limit: int = 20, page: int = 1) -> dict[str, Any]:
        """One page of the account's browsers. Callers refresh local data with it and go on
        without it, so it waits ``listing_timeout``, not the full ``http_timeout``."""
        return await self._request(
            "GET",
            BROWSERS_PATH,
            params={"page": page, "limit": limit},
            timeout=(self._settings.listing_timeout, LISTING_TIMEOUT_ENV),
        )
