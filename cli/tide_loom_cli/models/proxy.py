"""Results of the proxy commands. Proxy credentials are never part of a result."""

from __future__ import annotations

from tide_loom_cli.models.base import CliResponse


class ProxyItem(CliResponse):
    id: int
    name: str
    region: str | None = None
    protocol: str | None = None
    host: str | None = None
    port: int | None = None
    expires_at_ms: int | None = None


class ProxyListResult(CliResponse):
    proxies: list[ProxyItem]
    page: int
    limit: int
    total: int


class ProxyBuyRequestResult(CliResponse):
    """A purchase handed to the server; ``proxy buy-status`` follows it."""

    request_id: str
    status: str
    payment_url: str | None = None


class ProxyBuyStatusResult(CliResponse):
    request_id: str
    status: str
    proxy_id: int | None = None


class ProxyRenameResult(CliResponse):
    id: int
    name: str
