"""Health check of a browser's DevTools (CDP) endpoint on the loopback interface."""

from __future__ import annotations

import asyncio
import time
from dataclasses import dataclass

import httpx

_RETRY_DELAY = 0.25
_ATTEMPT_TIMEOUT = 5.0


@dataclass(frozen=True, slots=True)
class CdpHealthResult:
    healthy: bool
    error: str | None = None
    browser: str | None = None
    websocket_url: str | None = None


async def verify_cdp_health(port: int, timeout: float = 30.0) -> CdpHealthResult:
    """GET ``http://127.0.0.1:<port>/json/version`` until it answers or ``timeout`` runs out.

    A browser may open its debugging port a moment after it connects over IPC, so refused
    connections are retried until the deadline; an HTTP answer decides at once.
    """
    url = f"http://127.0.0.1:{int(port)}/json/version"
    deadline = time.monotonic() + timeout
    last_error = "not checked"
    # trust_env off: a configured HTTP proxy must not see (or break) loopback requests.
    async with httpx.AsyncClient(trust_env=False) as client:
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                error = f"{last_error} (gave up after {timeout}s)"
                return CdpHealthResult(healthy=False, error=error)
            attempt_timeout = min(remaining, _ATTEMPT_TIMEOUT)
            try:
                response = await client.get(url, timeout=attempt_timeout)
            except httpx.TransportError as exc:
                # A time-out of an attempt that the deadline cut short says less than the
                # previous attempt's error (a refused connection, say): keep that one.
                cut_short = (
                    isinstance(exc, httpx.TimeoutException) and attempt_timeout < _ATTEMPT_TIMEOUT
                )
                if not cut_short or last_error == "not checked":
                    last_error = f"{type(exc).__name__}: {exc}" if str(exc) else type(exc).__name__
                await asyncio.sleep(min(_RETRY_DELAY, max(0.0, deadline - time.monotonic())))
                continue
            return _judge(response)


def _judge(response: httpx.Response) -> CdpHealthResult:
    if response.status_code != 200:
        error = f"HTTP {response.status_code} from /json/version"
        return CdpHealthResult(healthy=False, error=error)
    try:
        info = response.json()
    except ValueError:
        return CdpHealthResult(healthy=False, error="/json/version answer is not JSON")
    if not isinstance(info, dict):
        return CdpHealthResult(healthy=False, error="/json/version answer is not a JSON object")
    websocket_url = info.get("webSocketDebuggerUrl")
    if not isinstance(websocket_url, str) or not websocket_url:
        return CdpHealthResult(healthy=False, error="/json/version has no webSocketDebuggerUrl")
    browser = info.get("Browser")
    return CdpHealthResult(
        healthy=True,
        browser=browser if isinstance(browser, str) else None,
        websocket_url=websocket_url,
    )
