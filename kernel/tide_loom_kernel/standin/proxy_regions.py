"""The server's proxy regions, "GET /v2/proxy/regions", for the stand-in server.

``StandInServer`` asks ``ProxyRegions.receive`` about every request; the regions it serves are
``regions`` (a list of {"code", "name"} entries tests may change), answered through the
server's per-route answers under the route "proxy_regions"::

    with StandInServer() as server:
        server.proxy_regions.regions = [{"code": "fr", "name": "France"}]
        server.set_answer("proxy_regions", Answer.fail(503), times=1)
"""

from __future__ import annotations

import threading
from collections.abc import Callable
from typing import Any

from tide_loom_kernel.standin.httpd import RecordedRequest, Reply, reply

PROXY_REGIONS_PATH = "/v2/proxy/regions"
PROXY_REGION_REFUSALS = {"proxy_regions": (403, "proxy regions refused")}

DEFAULT_REGIONS = (
    {"code": "us", "name": "United States"},
    {"code": "de", "name": "Germany"},
    {"code": "jp", "name": "Japan"},
)


class ProxyRegions:
    def __init__(self) -> None:
        self.regions: list[dict[str, Any]] = [dict(region) for region in DEFAULT_REGIONS]
        self.requests = 0
        self._lock = threading.Lock()

    def receive(self, request: RecordedRequest) -> tuple[str, Callable[[Any], Reply]] | None:
        """The route and its normal answer for a regions request; None for any other."""
        if request.method != "GET" or request.path != PROXY_REGIONS_PATH:
            return None
        with self._lock:
            self.requests += 1
        return "proxy_regions", self._answer

    def _answer(self, _request: RecordedRequest) -> Reply:
        return reply(200, {"success": True, "items": [dict(r) for r in self.regions]})
