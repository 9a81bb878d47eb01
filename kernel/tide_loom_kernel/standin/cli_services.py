"""The server's services for the command-line client, kept in memory for the stand-in server:
sign-in, the account's proxies and their purchase, feedback, log reports, skills and page
extraction.

``StandInServer`` hands every request to ``CliServices.receive``; a request on one of these
routes is recorded and answered through the server's per-route answers, whose "ok" is the
normal answer built here::

    with StandInServer() as server:
        services = server.cli_services
        proxy_id = services.add_proxy("office", region="us", password="secret")
        server.set_answer("feedback", Answer.fail(503), times=1)
        ...
        services.approve_login("the-new-key")  # the user signs in in the browser
        [feedback] = services.received("feedback")
        assert feedback.body == {"message": "..."}

Sign-in routes are open; every other route wants the API key when the server has one. Proxy
listings carry the proxies' credentials, as the account's own data; the client must not show
them.
"""

from __future__ import annotations

import itertools
import secrets
import threading
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any
from urllib.parse import parse_qs, unquote, urlsplit

from tide_loom_kernel.standin.httpd import RecordedRequest, Reply, reply
from tide_loom_kernel.standin.request_checks import BadRequest, json_object, query_int

LOGIN_PATH = "/v2/cli/auth/login"
LOGIN_POLL_PATH = "/v2/cli/auth/login/poll"
PROXY_PATH = "/v2/proxy"
REGIONS_PATH = "/v2/proxy/regions"
BUY_REQUEST_PATH = "/v2/proxy/buy-request"
FEEDBACK_PATH = "/v2/feedback"
LOGS_PATH = "/v2/logs"
SKILLS_PATH = "/v2/skills"
EXTRACT_PATH = "/v2/extract"

LOGIN_LIFETIME = 600
MAX_PROXY_PAGE_SIZE = 200
EXTRACT_CONTENT_TYPES = ("markdown", "html", "text")

# Route name -> (status, message) of its refusal.
CLI_SERVICE_REFUSALS = {
    "auth_login": (403, "sign-in refused"),
    "auth_poll": (404, "no such sign-in"),
    "proxy_list": (403, "proxy list refused"),
    "proxy_regions": (403, "regions refused"),
    "proxy_rename": (404, "proxy not found"),
    "proxy_buy_request": (403, "proxy purchase refused"),
    "proxy_buy_status": (404, "no such purchase"),
    "feedback": (403, "feedback refused"),
    "report_log": (403, "log report refused"),
    "skills": (404, "no skills for this topic"),
    "extract": (403, "extraction refused"),
}
CLI_SERVICE_ROUTES = tuple(CLI_SERVICE_REFUSALS)
OPEN_ROUTES = frozenset({"auth_login", "auth_poll"})

DEFAULT_REGIONS = ({"code": "us", "name": "United States"}, {"code": "de", "name": "Germany"})
DEFAULT_SKILLS = {
    "": [{"name": "index", "content": "Topics: browser, proxy, extract."}],
    "browser": [{"name": "open", "content": "Open a page: tide-loom browser open <id> <url>."}],
}


@dataclass(frozen=True)
class ServiceRequest:
    """What one route received; ``body`` is the decoded JSON body (None without one)."""

    route: str
    method: str
    path: str
    query: dict[str, list[str]]
    body: Any
    headers: dict[str, str]


def _text(body: dict[str, Any], key: str) -> str:
    value = body.get(key)
    if not isinstance(value, str) or not value.strip():
        raise BadRequest(f"{key}: a non-empty text is required")
    return value


def _whole(value: Any, key: str, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise BadRequest(f"{key}: an integer from {low} to {high} is required")
    return value


@dataclass(frozen=True)
class Page:
    """What an extraction of one URL gives."""

    content: str
    title: str | None = None
    final_url: str | None = None
    status_code: int = 200


class CliServices:
    """The client's services of the stand-in server and the requests they received."""

    def __init__(self) -> None:
        self.regions: list[dict[str, str]] = [dict(r) for r in DEFAULT_REGIONS]
        self.skills: dict[str, list[dict[str, str]]] = {
            k: list(v) for k, v in DEFAULT_SKILLS.items()
        }
        # URL -> what extracting it gives; other URLs give a page made from the address.
        self.pages: dict[str, Page] = {}
        self.feedback: list[str] = []
        self.reports: list[list[dict[str, Any]]] = []
        self._logins: dict[str, dict[str, Any]] = {}
        self._proxies: dict[int, dict[str, Any]] = {}
        self._purchases: dict[str, dict[str, Any]] = {}
        self._received: list[ServiceRequest] = []
        self._proxy_ids = itertools.count(101)
        self._numbers = itertools.count(1)
        self._lock = threading.Lock()

    # -- for tests ----------------------------------------------------------------------------

    def approve_login(self, api_key: str, poll_token: str | None = None) -> None:
        """The user signs in: the given sign-in (else the latest) hands ``api_key`` over."""
        self._settle_login(poll_token, status="approved", api_key=api_key)

    def expire_login(self, poll_token: str | None = None) -> None:
        self._settle_login(poll_token, status="expired", api_key=None)

    def add_proxy(self, name: str, **fields: Any) -> int:
        """Put a proxy in the account; returns its id."""
        with self._lock:
            proxy_id = next(self._proxy_ids)
            self._proxies[proxy_id] = self._new_proxy(proxy_id, name, fields)
        return proxy_id

    def proxy(self, proxy_id: int) -> dict[str, Any] | None:
        with self._lock:
            stored = self._proxies.get(proxy_id)
            return dict(stored) if stored is not None else None

    def fulfil_purchase(self, request_id: str, name: str = "bought") -> int:
        """The purchase goes through: a new proxy, which the purchase then names."""
        proxy_id = self.add_proxy(name)
        with self._lock:
            self._purchases[request_id].update(status="fulfilled", proxy_id=proxy_id)
        return proxy_id

    def received(self, route: str | None = None) -> list[ServiceRequest]:
        """What the routes received, in arrival order; one route's alone if named."""
        if route is not None and route not in CLI_SERVICE_ROUTES:
            raise ValueError(f"unknown client service route {route!r}")
        with self._lock:
            return [r for r in self._received if route is None or r.route == route]

    # -- serving ------------------------------------------------------------------------------

    def is_open(self, request: RecordedRequest) -> bool:
        """Whether the request is on a route that needs no API key (signing in)."""
        matched = self._match(request.method, request.path)
        return matched is not None and matched[0] in OPEN_ROUTES

    def receive(self, request: RecordedRequest) -> tuple[str, Callable[[Any], Reply]] | None:
        """Record ``request`` if it is on one of these routes; returns the route and its normal
        answer, or None for any other request."""
        matched = self._match(request.method, request.path)
        if matched is None:
            return None
        route, build = matched
        try:
            body = request.json()
        except ValueError:
            body = None
        received = ServiceRequest(
            route=route,
            method=request.method,
            path=request.path,
            query=parse_qs(request.query, keep_blank_values=True),
            body=body,
            headers=request.headers,
        )
        with self._lock:
            self._received.append(received)
        return route, lambda _request: self._answer(build, request, received)

    def _match(self, method: str, path: str) -> tuple[str, Callable[..., Reply]] | None:
        fixed = {
            ("POST", LOGIN_PATH): ("auth_login", self._login),
            ("POST", LOGIN_POLL_PATH): ("auth_poll", self._poll),
            ("GET", PROXY_PATH): ("proxy_list", self._list_proxies),
            ("GET", REGIONS_PATH): ("proxy_regions", self._regions),
            ("POST", BUY_REQUEST_PATH): ("proxy_buy_request", self._buy),
            ("POST", FEEDBACK_PATH): ("feedback", self._feedback),
            ("POST", LOGS_PATH): ("report_log", self._report_log),
            ("GET", SKILLS_PATH): ("skills", self._skills),
            ("POST", EXTRACT_PATH): ("extract", self._extract),
        }
        if (method, path) in fixed:
            return fixed[(method, path)]
        if method == "GET" and path.startswith(BUY_REQUEST_PATH + "/"):
            return "proxy_buy_status", self._buy_status
        if method == "PUT" and path.startswith(PROXY_PATH + "/"):
            return "proxy_rename", self._rename
        return None

    def _answer(self, build, request: RecordedRequest, received: ServiceRequest) -> Reply:
        try:
            return build(request, received)
        except BadRequest as exc:
            return reply(422, {"success": False, "error_message": f"invalid request: {exc}"})

    @staticmethod
    def _ok(**fields: Any) -> Reply:
        return reply(200, {"success": True, **fields})

    @staticmethod
    def _missing(message: str) -> Reply:
        return reply(404, {"success": False, "error_message": message})

    @staticmethod
    def _last_segment(path: str) -> str:
        return unquote(path.rsplit("/", 1)[1])

    def _settle_login(self, poll_token: str | None, *, status: str, api_key: str | None) -> None:
        with self._lock:
            if poll_token is None:
                if not self._logins:
                    raise ValueError("no sign-in has been started")
                poll_token = next(reversed(self._logins))
            self._logins[poll_token].update(status=status, api_key=api_key)

    def _new_proxy(self, proxy_id: int, name: str, fields: dict[str, Any]) -> dict[str, Any]:
        proxy = {
            "id": proxy_id,
            "name": name,
            "region": "us",
            "protocol": "socks5",
            "host": f"proxy-{proxy_id}.example.net",
            "port": 1080,
            "username": f"user{proxy_id}",
            "password": secrets.token_hex(8),
            "expires_at_ms": None,
        }
        proxy.update(fields)
        return proxy

    # -- routes -------------------------------------------------------------------------------

    def _login(self, request: RecordedRequest, received: ServiceRequest) -> Reply:
        token = secrets.token_urlsafe(24)
        with self._lock:
            self._logins[token] = {"status": "pending", "api_key": None}
        code = token[:8]
        host = request.headers.get("host", "127.0.0.1")
        return self._ok(
            login_url=f"http://{host}/login/{code}", poll_token=token, expires_in=LOGIN_LIFETIME
        )

    def _poll(self, request: RecordedRequest, received: ServiceRequest) -> Reply:
        token = _text(json_object(request.json), "poll_token")
        with self._lock:
            login = self._logins.get(token)
            if login is None:
                return self._missing("no such sign-in")
            answer = dict(login)
            if login["status"] == "approved":
                # A key is handed over once.
                del self._logins[token]
        if answer["status"] != "approved":
            answer.pop("api_key")
        return self._ok(**answer)

    def _list_proxies(self, request: RecordedRequest, received: ServiceRequest) -> Reply:
        page = query_int(received.query, "page", 1, 10**6)
        limit = query_int(received.query, "limit", 20, MAX_PROXY_PAGE_SIZE)
        with self._lock:
            items = [dict(proxy) for proxy in self._proxies.values()]
        start = (page - 1) * limit
        return self._ok(items=items[start : start + limit], total_count=len(items))

    def _regions(self, request: RecordedRequest, received: ServiceRequest) -> Reply:
        return self._ok(items=list(self.regions))

    def _rename(self, request: RecordedRequest, received: ServiceRequest) -> Reply:
        name = _text(json_object(request.json), "name")
        try:
            proxy_id = int(self._last_segment(request.path))
        except ValueError:
            return self._missing("proxy not found")
        with self._lock:
            proxy = self._proxies.get(proxy_id)
            if proxy is None:
                return self._missing("proxy not found")
            proxy["name"] = name
        return self._ok(id=proxy_id, name=name)

    def _buy(self, request: RecordedRequest, received: ServiceRequest) -> Reply:
        request_id = f"buy-{next(self._numbers):04d}"
        with self._lock:
            self._purchases[request_id] = {"status": "pending", "proxy_id": None}
        host = request.headers.get("host", "127.0.0.1")
        return self._ok(
            request_id=request_id, status="pending", payment_url=f"http://{host}/pay/{request_id}"
        )

    def _buy_status(self, request: RecordedRequest, received: ServiceRequest) -> Reply:
        request_id = self._last_segment(request.path)
        with self._lock:
            purchase = self._purchases.get(request_id)
            answer = dict(purchase) if purchase is not None else None
        if answer is None:
            return self._missing("no such purchase")
        return self._ok(request_id=request_id, **answer)

    def _feedback(self, request: RecordedRequest, received: ServiceRequest) -> Reply:
        message = _text(json_object(request.json), "message")
        with self._lock:
            self.feedback.append(message)
        return self._ok(feedback_id=f"fb-{next(self._numbers):04d}")

    def _report_log(self, request: RecordedRequest, received: ServiceRequest) -> Reply:
        files = json_object(request.json).get("files")
        if not isinstance(files, list) or not all(
            isinstance(f, dict) and isinstance(f.get("name"), str) for f in files
        ):
            raise BadRequest("files: a list of named files is required")
        with self._lock:
            self.reports.append(files)
        return self._ok(report_id=f"report-{next(self._numbers):04d}")

    def _skills(self, request: RecordedRequest, received: ServiceRequest) -> Reply:
        topic = (received.query.get("topic") or [""])[-1]
        version = (received.query.get("skill_version") or [None])[-1]
        skills = self.skills.get(topic)
        if skills is None:
            return self._missing(f"no skills for the topic {topic!r}")
        return self._ok(topic=topic, skill_version=version or "1", skills=list(skills))

    def _extract(self, request: RecordedRequest, received: ServiceRequest) -> Reply:
        body = json_object(request.json)
        url = _text(body, "url")
        content_type = body.get("content_type")
        if content_type not in EXTRACT_CONTENT_TYPES:
            raise BadRequest(f"content_type: one of {', '.join(EXTRACT_CONTENT_TYPES)}")
        _whole(body.get("timeout"), "timeout", 1, 3600)
        _whole(body.get("render_wait"), "render_wait", 0, 3600)
        page = self.pages.get(url) or self._made_page(url, content_type)
        return self._ok(
            final_url=page.final_url or url,
            status_code=page.status_code,
            title=page.title,
            content=page.content,
        )

    @staticmethod
    def _made_page(url: str, content_type: str) -> Page:
        host = urlsplit(url).hostname or "page"
        text = f"Stand-in page of {host}."
        content = {
            "markdown": f"# {host}\n\n{text}\n",
            "html": f"<html><head><title>{host}</title></head><body><p>{text}</p></body></html>",
            "text": f"{host}\n{text}\n",
        }[content_type]
        return Page(content=content, title=host)
