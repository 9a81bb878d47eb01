"""The client of the product's CLI service: the server calls of the command line that are not
about browsers (the proxy regions).

Calls are synchronous: commands call them on their own thread, and the command daemon from its
event loop's thread, where the request then runs on a thread of its own.
"""

from __future__ import annotations

import asyncio
from collections.abc import Coroutine
from concurrent.futures import ThreadPoolExecutor
from typing import Any

from tide_loom_kernel.infrastructure.api.http_client import ApiError, BaseHttpClient

from tide_loom_cli.conf.settings import get_settings
from tide_loom_cli.errors import TideLoomCLIError

PROXY_REGIONS_PATH = "/v2/proxy/regions"


class CliServiceError(TideLoomCLIError):
    """A call to the product's CLI service failed: refused, unreachable, or answered with
    something that is not what the call asks for."""


def _run[T](call: Coroutine[Any, Any, T]) -> T:
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return asyncio.run(call)
    # A loop runs on this thread: the request gets an event loop on a thread of its own.
    with ThreadPoolExecutor(max_workers=1, thread_name_prefix="cli-service") as pool:
        return pool.submit(asyncio.run, call).result()


class TideLoomCliServiceClient(BaseHttpClient):
    def _call(self, call: Coroutine[Any, Any, dict[str, Any]]) -> dict[str, Any]:
        try:
            return _run(call)
        except ApiError as exc:
            raise CliServiceError(str(exc)) from exc

    def proxy_regions(self) -> list[dict[str, Any]]:
        """The proxy regions the server offers, each a mapping with "code" and "name"."""
        answer = self._call(self._get(PROXY_REGIONS_PATH))
        items = answer.get("items")
        if not isinstance(items, list):
            raise CliServiceError(
                f"GET {PROXY_REGIONS_PATH}: the server's answer holds no list of regions."
            )
        return [dict(item) for item in items if isinstance(item, dict)]


def get_tide_loom_cli_service_client() -> TideLoomCliServiceClient:
    """A client of the configured server, with the stored (or the environment's) API key."""
    return TideLoomCliServiceClient(get_settings().kernel_config())
