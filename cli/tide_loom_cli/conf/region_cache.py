"""The proxy regions, cached on disk so that listing them does not ask the server every time.

The cache is one file per root directory, tagged with the server it came from. A cache older
than ``REGION_CACHE_MAX_AGE_SECONDS`` is refreshed; when the server cannot be asked, a cache of
any age stands in (with a warning), and without one the failure reaches the caller.
"""

from __future__ import annotations

import json
import logging
import time
from pathlib import Path
from typing import Any, Protocol

from tide_loom_kernel.infrastructure.runtime.files import atomic_write_text

from tide_loom_cli.conf.paths import root_dir
from tide_loom_cli.errors import TideLoomCLIError

logger = logging.getLogger(__name__)

REGION_CACHE_MAX_AGE_SECONDS = 6 * 3600


class RegionSource(Protocol):
    base_url: str | None

    def proxy_regions(self) -> list[dict[str, Any]]: ...


def region_cache_path() -> Path:
    return root_dir() / "cache" / "proxy-regions.json"


def _read_cache(server_url: str | None) -> tuple[float, list[dict[str, Any]]] | None:
    path = region_cache_path()
    try:
        cached = json.loads(path.read_text(encoding="utf-8"))
        fetched_at, regions = float(cached["fetched_at"]), cached["regions"]
    except FileNotFoundError:
        return None
    except (OSError, ValueError, TypeError, KeyError) as exc:
        logger.warning("Ignoring unreadable proxy region cache %s: %s", path, exc)
        return None
    if cached.get("server_url") != server_url or not isinstance(regions, list):
        return None
    return fetched_at, [region for region in regions if isinstance(region, dict)]


def _write_cache(server_url: str | None, regions: list[dict[str, Any]]) -> None:
    document = {"server_url": server_url, "fetched_at": time.time(), "regions": regions}
    try:
        atomic_write_text(region_cache_path(), json.dumps(document) + "\n")
    except OSError as exc:
        logger.warning("Cannot cache the proxy regions in %s: %s", region_cache_path(), exc)


def get_regions(
    client: RegionSource, *, max_age: float = REGION_CACHE_MAX_AGE_SECONDS
) -> list[dict[str, Any]]:
    """The proxy regions, each a mapping with "code" and "name"; empty when the server has none."""
    cached = _read_cache(client.base_url)
    if cached is not None and time.time() - cached[0] < max_age:
        return cached[1]
    try:
        regions = client.proxy_regions()
    except TideLoomCLIError:
        if cached is None:
            raise
        logger.warning("Cannot refresh the proxy regions; using the ones cached earlier")
        return cached[1]
    if regions:
        _write_cache(client.base_url, regions)
    return regions
