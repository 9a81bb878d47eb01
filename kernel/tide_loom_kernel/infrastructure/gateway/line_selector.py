"""Ordering of the gateway's upstream lines once the gateway runs.

Each upstream proxy is probed with a TCP connect; reachable lines go first, fastest first, and
the order is handed to the gateway's local web server (``POST /lines/select``, bearer token).
"""

from __future__ import annotations

import asyncio
import logging
import time
from dataclasses import dataclass
from typing import Any

import httpx

from tide_loom_kernel.domain.models import GatewayLaunchPayload, GatewayProxyInfo
from tide_loom_kernel.infrastructure.api.http_logging import keep_library_request_log_off
from tide_loom_kernel.infrastructure.api.tls import shared_tls_context

logger = logging.getLogger(__name__)
keep_library_request_log_off()

SELECT_PATH = "/lines/select"
_POST_ATTEMPTS = 3
_POST_RETRY_DELAY = 0.5


@dataclass(frozen=True, slots=True)
class LineProbe:
    idx: str
    address: str
    port: int
    reachable: bool
    latency_ms: float | None = None
    error: str | None = None


@dataclass(frozen=True, slots=True)
class LineSelection:
    order: list[str]
    probes: list[LineProbe]
    applied: bool


async def _probe(line: GatewayProxyInfo, timeout: float) -> LineProbe:
    started = time.perf_counter()
    try:
        _, writer = await asyncio.wait_for(
            asyncio.open_connection(line.address, line.port), timeout
        )
    except (OSError, TimeoutError) as exc:
        error = f"{type(exc).__name__}: {exc}" if str(exc) else type(exc).__name__
        return LineProbe(line.idx, line.address, line.port, reachable=False, error=error)
    latency_ms = round((time.perf_counter() - started) * 1000.0, 3)
    writer.close()
    try:
        await writer.wait_closed()
    except OSError:
        pass
    return LineProbe(line.idx, line.address, line.port, reachable=True, latency_ms=latency_ms)


async def select_gateway_lines_after_start(
    payload: GatewayLaunchPayload | dict[str, Any],
    check_line_url: str | None = None,
    is_home_page: bool = True,
    *,
    probe_timeout: float = 3.0,
) -> LineSelection:
    """Probe the payload's upstream lines and send the resulting order to the gateway.

    A payload with only direct lines needs no selection. Raises when no line is reachable or
    the gateway refuses the order; the caller decides whether that matters.
    """
    if not isinstance(payload, GatewayLaunchPayload):
        payload = GatewayLaunchPayload.model_validate(payload)
    lines = [line for line in payload.proxy_infos if line.proxy_type != "direct"]
    if not lines:
        return LineSelection(order=[], probes=[], applied=False)
    probes = list(await asyncio.gather(*(_probe(line, probe_timeout) for line in lines)))
    reachable = sorted((p for p in probes if p.reachable), key=lambda p: p.latency_ms or 0.0)
    if not reachable:
        raise ConnectionError(
            "no upstream line reachable: " + "; ".join(f"{p.idx}: {p.error}" for p in probes)
        )
    order = [p.idx for p in reachable] + [p.idx for p in probes if not p.reachable]
    await _post_order(payload, order, check_line_url=check_line_url, is_home_page=is_home_page)
    logger.info("Gateway line order applied", extra={"line_order": order})
    return LineSelection(order=order, probes=probes, applied=True)


async def _post_order(
    payload: GatewayLaunchPayload,
    order: list[str],
    *,
    check_line_url: str | None,
    is_home_page: bool,
) -> None:
    web = payload.web_server_info
    url = f"http://127.0.0.1:{int(web.web_server_port)}{SELECT_PATH}"
    body = {"order": order, "check_line_url": check_line_url, "is_home_page": bool(is_home_page)}
    headers = {"Authorization": f"Bearer {web.web_server_token}"}
    # The process's shared context: a client's own would load the certificates on every start.
    tls = shared_tls_context(trust_env=False)
    async with httpx.AsyncClient(trust_env=False, timeout=10.0, verify=tls) as client:
        for attempt in range(1, _POST_ATTEMPTS + 1):
            try:
                response = await client.post(url, json=body, headers=headers)
            except httpx.ConnectError:
                # The gateway opens its web server shortly after it starts.
                if attempt == _POST_ATTEMPTS:
                    raise
                await asyncio.sleep(_POST_RETRY_DELAY)
                continue
            response.raise_for_status()
            return
