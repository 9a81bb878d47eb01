"""Health check of a browser's DevTools (CDP) endpoint on the loopback interface."""

from __future__ import annotations

import asyncio
import contextvars
import time
from dataclasses import dataclass

import httpx

from tide_loom_kernel.infrastructure.api.http_logging import keep_library_request_log_off
from tide_loom_kernel.infrastructure.api.tls import shared_tls_context
from tide_loom_kernel.infrastructure.runtime.port_owner import (
    PortOwnership,
    loopback_port_ownership,
)

keep_library_request_log_off()

_RETRY_DELAY = 0.25
_ATTEMPT_TIMEOUT = 5.0

# The kernel this task launched last, as (debugging port, pid): the start that launches a
# kernel checks its endpoint later in the same task.
_launched_kernel: contextvars.ContextVar[tuple[int, int] | None] = contextvars.ContextVar(
    "launched_kernel", default=None
)


@dataclass(frozen=True, slots=True)
class CdpHealthResult:
    healthy: bool
    error: str | None = None
    browser: str | None = None
    websocket_url: str | None = None


def note_kernel_launch(debug_port: int | None, pid: int) -> None:
    """Remember for this task that process ``pid`` was started to serve ``debug_port``."""
    if debug_port:
        _launched_kernel.set((int(debug_port), pid))


def _kernel_for(port: int) -> int | None:
    launched = _launched_kernel.get()
    return launched[1] if launched is not None and launched[0] == port else None


async def verify_cdp_health(
    port: int, timeout: float = 30.0, *, kernel_pid: int | None = None
) -> CdpHealthResult:
    """GET ``http://127.0.0.1:<port>/json/version`` until it answers or ``timeout`` runs out.

    A browser may open its debugging port a moment after it connects over IPC, so refused
    connections are retried until the deadline; an HTTP answer decides at once.

    The endpoint must be the kernel's own: ``kernel_pid``, or else the kernel this task
    launched for ``port``. A kernel that could not open its port (another process holds it)
    would otherwise pass on that process's answer, so such a port fails the check at once.
    """
    port = int(port)
    if kernel_pid is None:
        kernel_pid = _kernel_for(port)
    deadline = time.monotonic() + timeout
    last_error = "not checked"
    async with _loopback_client() as client:
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                error = f"{last_error} (gave up after {timeout}s)"
                return CdpHealthResult(healthy=False, error=error)
            if kernel_pid is not None:
                owner = loopback_port_ownership(port, kernel_pid)
                if owner is PortOwnership.FOREIGN:
                    return CdpHealthResult(
                        healthy=False, error=_foreign_port_error(port, kernel_pid)
                    )
                if owner is PortOwnership.ABSENT:
                    last_error = f"nothing listens on 127.0.0.1:{port}"
                    await asyncio.sleep(min(_RETRY_DELAY, max(0.0, deadline - time.monotonic())))
                    continue
            attempt_timeout = min(remaining, _ATTEMPT_TIMEOUT)
            try:
                return await _fetch_version(client, port, attempt_timeout)
            except httpx.TransportError as exc:
                # A time-out of an attempt that the deadline cut short says less than the
                # previous attempt's error (a refused connection, say): keep that one.
                cut_short = (
                    isinstance(exc, httpx.TimeoutException) and attempt_timeout < _ATTEMPT_TIMEOUT
                )
                if not cut_short or last_error == "not checked":
                    last_error = _transport_error(exc)
                await asyncio.sleep(min(_RETRY_DELAY, max(0.0, deadline - time.monotonic())))


async def read_devtools_version(port: int, *, timeout: float = _ATTEMPT_TIMEOUT) -> CdpHealthResult:
    """One look at ``/json/version`` on 127.0.0.1:``port``: its answer judged as the health
    check judges it, or, where none came within ``timeout`` seconds, a failure saying why."""
    async with _loopback_client() as client:
        try:
            return await _fetch_version(client, int(port), timeout)
        except httpx.TransportError as exc:
            return CdpHealthResult(healthy=False, error=_transport_error(exc))


def _loopback_client() -> httpx.AsyncClient:
    # trust_env off: a configured HTTP proxy must not see (or break) loopback requests. The
    # process's shared context: a client's own would load the certificates on every start.
    return httpx.AsyncClient(trust_env=False, verify=shared_tls_context(trust_env=False))


async def _fetch_version(client: httpx.AsyncClient, port: int, timeout: float) -> CdpHealthResult:
    """``httpx.TransportError`` where no HTTP answer came."""
    response = await client.get(f"http://127.0.0.1:{port}/json/version", timeout=timeout)
    return _judge(response)


def _transport_error(exc: httpx.TransportError) -> str:
    return f"{type(exc).__name__}: {exc}" if str(exc) else type(exc).__name__


def _foreign_port_error(port: int, kernel_pid: int) -> str:
    return (
        f"DevTools port {port} belongs to another process, not to this browser's kernel "
        f"(pid {kernel_pid}), which could not open it; start the browser again on a free port"
    )


def _judge(response: httpx.Response) -> CdpHealthResult:
    if response.status_code != 200:
        error = f"HTTP {response.status_code} from /json/version"
        return CdpHealthResult(healthy=False, error=error)
    try:
        info = response.json()
    except ValueError:
        return CdpHealthResult(healthy=False, error="GET /json/version: the answer is not JSON")
    if not isinstance(info, dict):
        return CdpHealthResult(
            healthy=False, error="GET /json/version: the answer is not a JSON object"
        )
    websocket_url = info.get("webSocketDebuggerUrl")
    if not isinstance(websocket_url, str) or not websocket_url:
        return CdpHealthResult(healthy=False, error="/json/version has no webSocketDebuggerUrl")
    browser = info.get("Browser")
    return CdpHealthResult(
        healthy=True,
        browser=browser if isinstance(browser, str) else None,
        websocket_url=websocket_url,
    )
