"""Data carried by successful kernel results."""

from __future__ import annotations

from pydantic import BaseModel, ConfigDict

from tide_loom_kernel.domain.enums import BrowserStatus


class IgniteData(BaseModel):
    """A started browser, as the start service reports it."""

    model_config = ConfigDict(extra="ignore")

    browser_id: str
    name: str | None = None
    description: str | None = None
    status: BrowserStatus = BrowserStatus.RUNNING
    browser_pid: int | None = None
    gateway_pid: int | None = None
    cdp_port: int | None = None
    cdp_healthy: bool | None = None
    cdp_error: str | None = None
    proxy_session_id: int | None = None


class RestartGatewayData(BaseModel):
    """The relaunched proxy gateway of a running browser."""

    model_config = ConfigDict(extra="ignore")

    gateway_pid: int | None = None
    session_id: int | None = None
