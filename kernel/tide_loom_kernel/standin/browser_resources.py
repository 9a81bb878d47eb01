"""The server's browser resources below "/v2/browser", kept in memory for the stand-in server.

``StandInServer`` hands every request to ``BrowserResources.receive``; a request on one of these
routes is recorded (method, path, browser id, query, body, headers) and answered through the
server's per-route answers, whose "ok" is the normal answer built here::

    with StandInServer() as server:
        browser_id = server.browser_resources.add(name="seeded")
        server.set_answer("browser_delete", Answer.fail(503), times=1)
        ...
        [update] = server.browser_resources.received("browser_update")
        assert update.body == {"name": "renamed"}

Items go out in snake_case ("browser_id", "proxy_type", ...); set ``camel_case`` for the
other spelling the server uses ("id", "proxyType", ...). Proxy passwords are kept but never
sent back.
"""

from __future__ import annotations

import itertools
import json
import math
import secrets
import threading
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any
from urllib.parse import parse_qs, unquote

from tide_loom_kernel.standin.httpd import RecordedRequest, Reply, reply
from tide_loom_kernel.standin.request_checks import BadRequest, json_object, query_int

BROWSER_PATH = "/v2/browser"
ENV_TOKEN_SEGMENT = "env-token"
REFRESH_FINGERPRINT_SUFFIX = "/refresh-fingerprint"
NOT_FOUND = "Browser not found"
ENV_TOKEN_LIFETIME = 3600
MAX_PAGE_SIZE = 200  # the command line asks for up to 200 browsers a page

# Route name -> (status, message) of its refusal.
BROWSER_REFUSALS = {
    "browser_create": (403, "browser creation refused"),
    "browser_update": (404, NOT_FOUND),
    "browser_delete": (404, NOT_FOUND),
    "browser_get": (404, NOT_FOUND),
    "browser_list": (403, "browser list refused"),
    "browser_refresh_fingerprint": (404, NOT_FOUND),
    "browser_env_token": (403, "env token refused"),
}
BROWSER_ROUTES = tuple(BROWSER_REFUSALS)

_PROXY_FIELDS = ("proxy_protocol", "proxy_host", "proxy_port", "proxy_username", "proxy_password")
_SETTINGS = ("name", "description", "mode", "proxy_type", "proxy_region", "static_proxy_id")
_INTEGER_SETTINGS = frozenset({"proxy_type", "static_proxy_id"})
_CAMEL = {
    "browser_id": "id",
    "proxy_type": "proxyType",
    "proxy_region": "proxyRegion",
    "static_proxy_id": "staticProxyId",
    "os_type": "osType",
    "os_arch": "osArch",
}


@dataclass(frozen=True)
class BrowserRequest:
    """What one browser route received."""

    route: str
    method: str
    path: str
    browser_id: str | None
    query: dict[str, list[str]]
    raw_body: bytes
    headers: dict[str, str]

    @property
    def body(self) -> Any:
        """The decoded JSON body; None when the request had no body."""
        return json.loads(self.raw_body) if self.raw_body else None


_Build = Callable[[BrowserRequest], Reply]


def _text(body: dict[str, Any], key: str, *, required: bool = False) -> str | None:
    value = body.get(key)
    if value is None and not required:
        return None
    if not isinstance(value, str) or (required and not value.strip()):
        raise BadRequest(f"{key}: a non-empty text is required" if required else f"{key}: not text")
    return value


def _integer(body: dict[str, Any], key: str) -> int | None:
    value = body.get(key)
    if value is not None and (isinstance(value, bool) or not isinstance(value, int)):
        raise BadRequest(f"{key}: an integer is required")
    return value


def _proxy_url(body: dict[str, Any]) -> tuple[str | None, str | None]:
    """The proxy URL (without password) and the password from the parsed proxy fields."""
    protocol, host = _text(body, "proxy_protocol"), _text(body, "proxy_host")
    username, password = _text(body, "proxy_username"), _text(body, "proxy_password")
    port = _integer(body, "proxy_port")
    if not host:
        return None, None
    url = f"{protocol or 'http'}://"
    if username:
        url += f"{username}@"
    url += f"[{host}]" if ":" in host else host
    if port:
        url += f":{port}"
    return url, password or None


class BrowserResources:
    """In-memory browsers of the stand-in server and the requests its browser routes received."""

    def __init__(self) -> None:
        self.camel_case = False
        # Issued environment tokens: {"token", "os_type", "os_arch"} in issue order.
        self.env_tokens: list[dict[str, Any]] = []
        self._items: dict[str, dict[str, Any]] = {}
        # Browsers deleted here: the server starts none of them again.
        self._deleted: set[str] = set()
        self._received: list[BrowserRequest] = []
        self._ids = itertools.count(1)
        self._request_ids = itertools.count(1)
        self._lock = threading.Lock()

    # -- for tests ----------------------------------------------------------------------------

    def add(self, name: str = "browser", **fields: Any) -> str:
        """Put a browser in place as if it had been created; returns its id."""
        with self._lock:
            browser_id = fields.pop("browser_id", None) or self._new_id()
            self._items[browser_id] = self._new_item(browser_id, name, fields)
            self._deleted.discard(browser_id)
        return browser_id

    def remove(self, browser_id: str) -> None:
        """Delete a browser as if another client had deleted it."""
        with self._lock:
            del self._items[browser_id]
            self._deleted.add(browser_id)

    def was_deleted(self, browser_id: str) -> bool:
        """Whether the browser was deleted here (a start of it is refused)."""
        with self._lock:
            return browser_id in self._deleted

    def listed(self, browser_id: str) -> dict[str, Any]:
        """The browser as the list route shows it (no password)."""
        with self._lock:
            return self._public(self._items[browser_id])

    def item(self, browser_id: str) -> dict[str, Any] | None:
        """The stored browser (password included), or None."""
        with self._lock:
            stored = self._items.get(browser_id)
            return dict(stored) if stored is not None else None

    def ids(self) -> list[str]:
        with self._lock:
            return list(self._items)

    def received(self, route: str | None = None) -> list[BrowserRequest]:
        """What the browser routes received, in arrival order; one route's alone if named."""
        if route is not None and route not in BROWSER_ROUTES:
            raise ValueError(f"unknown browser route {route!r}")
        with self._lock:
            return [r for r in self._received if route is None or r.route == route]

    # -- serving ------------------------------------------------------------------------------

    def receive(self, request: RecordedRequest) -> tuple[str, Callable[[Any], Reply]] | None:
        """Record ``request`` if it is on a browser route; returns the route and its normal
        answer, or None for any other request."""
        matched = self._match(request.method, request.path)
        if matched is None:
            return None
        route, browser_id, build = matched
        received = BrowserRequest(
            route=route,
            method=request.method,
            path=request.path,
            browser_id=browser_id,
            query=parse_qs(request.query, keep_blank_values=True),
            raw_body=request.body,
            headers=request.headers,
        )
        with self._lock:
            self._received.append(received)
        return route, lambda _request: self._answer(build, received)

    def _match(self, method: str, path: str) -> tuple[str, str | None, _Build] | None:
        if path == BROWSER_PATH:
            routes = {"POST": ("browser_create", self._create), "GET": ("browser_list", self._list)}
            found = routes.get(method)
            return (found[0], None, found[1]) if found else None
        if not path.startswith(BROWSER_PATH + "/"):
            return None
        rest = path[len(BROWSER_PATH) + 1 :]
        if method == "GET" and rest == ENV_TOKEN_SEGMENT:
            return "browser_env_token", None, self._env_token
        if method == "POST" and rest.endswith(REFRESH_FINGERPRINT_SUFFIX):
            segment = rest[: -len(REFRESH_FINGERPRINT_SUFFIX)]
            if "/" in segment:
                return None
            return "browser_refresh_fingerprint", unquote(segment), self._refresh_fingerprint
        routes = {
            "GET": ("browser_get", self._get),
            "PUT": ("browser_update", self._update),
            "DELETE": ("browser_delete", self._delete),
        }
        found = routes.get(method)
        if found is None or "/" in rest:
            return None
        return found[0], unquote(rest), found[1]

    def _answer(self, build: _Build, received: BrowserRequest) -> Reply:
        try:
            return build(received)
        except BadRequest as exc:
            return self._reply(422, success=False, error_message=f"invalid request: {exc}")

    def _reply(self, status: int = 200, **fields: Any) -> Reply:
        return reply(status, {"success": True, **fields, "request_id": self._new_request_id()})

    def _not_found(self) -> Reply:
        return self._reply(404, success=False, error_message=NOT_FOUND)

    def _new_id(self) -> str:
        return f"br-{next(self._ids):04d}"

    def _new_request_id(self) -> str:
        return f"req-{next(self._request_ids):06d}"

    def _new_item(self, browser_id: str, name: str, fields: dict[str, Any]) -> dict[str, Any]:
        item = {
            "browser_id": browser_id,
            "name": name,
            "description": None,
            "mode": "normal",
            "proxy": None,
            "proxy_type": None,
            "proxy_region": None,
            "static_proxy_id": None,
            "os_type": None,
            "os_arch": None,
            "advanced": None,
            "fingerprint": secrets.token_hex(8),
            "proxy_password": None,
        }
        item.update(fields)
        return item

    def _public(self, item: dict[str, Any]) -> dict[str, Any]:
        shown = {k: v for k, v in item.items() if k != "proxy_password"}
        if self.camel_case:
            shown = {_CAMEL.get(k, k): v for k, v in shown.items()}
        return shown

    # -- routes -------------------------------------------------------------------------------

    def _create(self, request: BrowserRequest) -> Reply:
        body = json_object(lambda: request.body)
        name = _text(body, "name", required=True)
        fields: dict[str, Any] = {
            "description": _text(body, "description"),
            "mode": _text(body, "mode") or "normal",
            "proxy_type": _integer(body, "proxy_type"),
            "proxy_region": _text(body, "proxy_region"),
            "static_proxy_id": _integer(body, "static_proxy_id"),
            "os_type": _text(body, "osType"),
            "os_arch": _text(body, "osArch"),
            "advanced": body.get("advanced"),
        }
        fields["proxy"], fields["proxy_password"] = _proxy_url(body)
        with self._lock:
            browser_id = self._new_id()
            item = self._items[browser_id] = self._new_item(browser_id, name, fields)
            shown = self._public(item)
        return self._reply(**shown)

    def _update(self, request: BrowserRequest) -> Reply:
        body = json_object(lambda: request.body)
        changes: dict[str, Any] = {}
        for key in _SETTINGS:
            if body.get(key) is None:
                continue
            if key in _INTEGER_SETTINGS:
                changes[key] = _integer(body, key)
            else:
                changes[key] = _text(body, key, required=key == "name")
        if any(key in body for key in _PROXY_FIELDS):
            changes["proxy"], changes["proxy_password"] = _proxy_url(body)
        with self._lock:
            item = self._items.get(request.browser_id)
            if item is None:
                return self._not_found()
            item.update(changes)
            shown = self._public(item)
        return self._reply(**shown)

    def _delete(self, request: BrowserRequest) -> Reply:
        with self._lock:
            if self._items.pop(request.browser_id, None) is None:
                return self._not_found()
            self._deleted.add(request.browser_id)
        return self._reply(browser_id=request.browser_id)

    def _get(self, request: BrowserRequest) -> Reply:
        with self._lock:
            item = self._items.get(request.browser_id)
            shown = self._public(item) if item is not None else None
        return self._not_found() if shown is None else self._reply(**shown)

    def _list(self, request: BrowserRequest) -> Reply:
        page = query_int(request.query, "page", 1, 10**6)
        limit = query_int(request.query, "limit", 20, MAX_PAGE_SIZE)
        start = (page - 1) * limit
        with self._lock:
            total = len(self._items)
            # Only the page asked for is shown: an account of thousands is listed page by page.
            on_page = itertools.islice(self._items.values(), start, start + limit)
            items = [self._public(item) for item in on_page]
        return self._reply(
            items=items,
            page=page,
            limit=limit,
            total_count=total,
            total_pages=math.ceil(total / limit),
        )

    def _refresh_fingerprint(self, request: BrowserRequest) -> Reply:
        json_object(lambda: request.body)
        with self._lock:
            item = self._items.get(request.browser_id)
            if item is None:
                return self._not_found()
            item["fingerprint"] = secrets.token_hex(8)
            fingerprint = item["fingerprint"]
        return self._reply(browser_id=request.browser_id, fingerprint=fingerprint)

    def _env_token(self, request: BrowserRequest) -> Reply:
        issued = {
            "token": secrets.token_urlsafe(16),
            "os_type": (request.query.get("os_type") or [None])[-1],
            "os_arch": (request.query.get("os_arch") or [None])[-1],
        }
        with self._lock:
            self.env_tokens.append(issued)
        return self._reply(token=issued["token"], expire=ENV_TOKEN_LIFETIME)
