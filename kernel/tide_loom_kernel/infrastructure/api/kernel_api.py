"""The kernel's client of the server's start-configuration services."""

from __future__ import annotations

from typing import Any

from tide_loom_kernel.domain.models import (
    GatewayLaunchPayload,
    StartConfigRequest,
    StartConfigResponse,
)
from tide_loom_kernel.infrastructure.api.http_client import BaseHttpClient

START_CONFIG_PATH = "/v2/kernel/start-config"
GATEWAY_CONFIG_PATH = "/v2/kernel/gateway-config"
CLOSE_PROXY_SESSION_PATH = "/v2/kernel/proxy-session/close"


class KernelApiClient(BaseHttpClient):
    """Start configuration, standalone gateway configuration and proxy-session close.

    Every failure raises (an ``ApiError`` for transport and HTTP errors, a validation error for
    an answer that is not a start configuration); a start configuration the server refuses
    comes back with ``success`` false.
    """

    async def start_config(self, request: StartConfigRequest) -> StartConfigResponse:
        body = request.model_dump(mode="json", exclude_none=True)
        answer = await self._post(START_CONFIG_PATH, body)
        return StartConfigResponse.model_validate(answer)

    async def fetch_gateway_config(
        self, payload: GatewayLaunchPayload | dict[str, Any]
    ) -> dict[str, Any]:
        if isinstance(payload, GatewayLaunchPayload):
            payload = payload.model_dump(mode="json")
        return await self._post(GATEWAY_CONFIG_PATH, payload)

    async def close_proxy_session(self, session_id: int) -> dict[str, Any]:
        return await self._post(CLOSE_PROXY_SESSION_PATH, {"session_id": session_id})
