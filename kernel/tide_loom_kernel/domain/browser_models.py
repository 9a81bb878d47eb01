"""The server's browsers as the kernel's browser manager reports them."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from pydantic import BaseModel, ConfigDict, Field, field_validator

from tide_loom_kernel.domain.enums import BrowserProfileMode


class ServerBrowserItem(BaseModel):
    """One browser of the server. Values are kept as the server sent them (callers convert),
    except ``mode``, which is a profile mode or none. ``proxy`` may carry credentials, so
    ``repr`` leaves it out."""

    model_config = ConfigDict(extra="ignore", frozen=True)

    browser_id: Any = None
    name: Any = None
    description: Any = None
    mode: BrowserProfileMode | None = None
    proxy: Any = Field(default=None, repr=False)
    proxy_type: Any = None
    proxy_region: Any = None
    static_proxy_id: Any = None

    @field_validator("mode", mode="before")
    @classmethod
    def _known_mode(cls, value: Any) -> BrowserProfileMode | None:
        try:
            return None if value is None else BrowserProfileMode(value)
        except ValueError:
            return None

    @classmethod
    def from_entry(cls, entry: Mapping[str, Any]) -> ServerBrowserItem:
        """Read a server entry whose keys may be snake_case or camelCase (snake_case wins)."""

        def pick(snake: str, camel: str) -> Any:
            return entry[snake] if snake in entry else entry.get(camel)

        return cls(
            browser_id=entry.get("browser_id") or entry.get("id"),
            name=entry.get("name"),
            description=entry.get("description"),
            mode=entry.get("mode"),
            proxy=entry.get("proxy"),
            proxy_type=pick("proxy_type", "proxyType"),
            proxy_region=pick("proxy_region", "proxyRegion"),
            static_proxy_id=pick("static_proxy_id", "staticProxyId"),
        )


class BrowserListData(BaseModel):
    """One page of the server's browsers."""

    model_config = ConfigDict(extra="ignore", frozen=True)

    items: list[ServerBrowserItem]
    page: Any = None
    limit: Any = None
    total_count: Any = None
    total_pages: Any = None
