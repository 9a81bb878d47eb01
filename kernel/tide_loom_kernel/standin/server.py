"""The product's server, played locally for the kernel.

``StandInServer`` answers what ``KernelApiClient`` asks (start configuration, standalone gateway
configuration, proxy-session close, on the client's own paths and JSON shapes) and serves the
binaries it names: archives of the stand-in kernel, gateway and relay client, built on first
request with the behaviour mode set for their type. Its ``browser_resources`` keep the browsers
below "/v2/browser" (module ``browser_resources``), its ``cli_services`` the command-line
client's services (module ``cli_services``). A browser deleted there gets no start configuration
any more ("Browser not found"), as on the product's server; any other id is started.

Its opaque values (``encrypted_initjson``, ``encrypted_user_data_path``,
``encrypted_gateway_payload``) are JSON documents in ``encode_opaque`` form, which the stand-in
binaries read: the kernel finds its IPC endpoint in ``init.json``, the gateway its web server in
the payload. Nothing is encrypted; the kernel treats the values as opaque either way.

Answers are set per route with ``set_answer`` (and ``times`` for one-shot answers that take
precedence while they last)::

    with StandInServer() as server:
        server.set_answer("start_config", Answer.refuse("Browser not found"), times=1)
        server.set_answer("download:kernel", Answer.hang())
        server.versions["kernel"] = "131.0.0"
        server.modes["gateway"] = "exit"
        api = server.kernel_api()
"""

from __future__ import annotations

import hashlib
import itertools
import threading
from collections import deque
from dataclasses import dataclass
from typing import Any
from urllib.parse import quote, unquote

from pydantic import ValidationError

from tide_loom_kernel.domain.enums import ProxyType
from tide_loom_kernel.domain.models import GatewayLaunchPayload, StartConfigRequest
from tide_loom_kernel.infrastructure.api.kernel_api import (
    CLOSE_PROXY_SESSION_PATH,
    GATEWAY_CONFIG_PATH,
    START_CONFIG_PATH,
    KernelApiClient,
)
from tide_loom_kernel.standin.archives import BINARY_TYPES, archive_name, build_archive
from tide_loom_kernel.standin.browser_resources import (
    BROWSER_REFUSALS,
    BROWSER_ROUTES,
    BrowserResources,
)
from tide_loom_kernel.standin.browser_resources import NOT_FOUND as BROWSER_NOT_FOUND
from tide_loom_kernel.standin.cli_services import (
    CLI_SERVICE_REFUSALS,
    CLI_SERVICE_ROUTES,
    CliServices,
)
from tide_loom_kernel.standin.httpd import (
    DROP,
    HANG,
    RESET,
    TRICKLE_BODY,
    TRICKLE_HEADERS,
    TRUNCATE,
    RecordedRequest,
    RecordingHttpServer,
    Reply,
    reply,
)
from tide_loom_kernel.standin.inflating import gzip_padded

from .binary_support import decode_opaque, encode_opaque  # noqa: F401 (re-exported for tests)

DOWNLOAD_PREFIX = "/downloads/"
ROUTES = (
    "start_config",
    "gateway_config",
    "close_proxy_session",
    "download",
    *BROWSER_ROUTES,
    *CLI_SERVICE_ROUTES,
)

# Proxy types served through the local gateway.
GATEWAY_PROXY_TYPES = frozenset(
    int(t) for t in (ProxyType.DYNAMIC, ProxyType.CUSTOM, ProxyType.STATIC)
)

DEFAULT_VERSIONS = {"kernel": "130.0.6723.1", "gateway": "4.2.0", "relay_client": None}


def _unprocessable(what: str, exc: ValueError) -> Reply:
    """A 422 saying where the body is wrong, never echoing its values (they may be secrets)."""
    if isinstance(exc, ValidationError):
        errors = exc.errors(include_url=False, include_context=False, include_input=False)
        problems = "; ".join(
            f"{'.'.join(str(part) for part in error['loc']) or 'body'}: {error['msg']}"
            for error in errors
        )
    else:
        problems = "body is not JSON"
    return reply(422, {"success": False, "error_message": f"{what}: {problems}"})


@dataclass(frozen=True)
class Answer:
    """How the server answers a route.

    ok        the normal answer, built from the request
    refuse    the server says no: a start configuration with ``success`` false, an HTTP 403 or
              404 for the other routes
    fail      an HTTP error status with a message
    hang      never answer (the request is held until the server stops)
    drop      hang up without an answer
    reset     act on the request as "ok" does, then abort the connection (a TCP reset) without
              the answer
    lost      act on the request as "ok" does, then hang up without the answer
    trickle-headers / trickle-body
              a normal answer whose headers / body come one byte every half second, so slowly
              that no client waits for its end
    truncate  a normal answer cut off half-way (downloads)
    cut-short act on the request as "ok" does, and answer with the first half of the normal
              answer, its Content-Length saying that half is all
    redirect-loop
              "302 Found" to the very URL asked, so a client that follows it never arrives
    long-headers
              a normal answer with a header of ``size`` bytes before it
    inflating a normal answer followed by blanks up to ``size`` bytes, sent gzip-compressed
              (a gigabyte is a megabyte on the wire)
    reply     a fixed status and body
    acted     act on the request as "ok" does, then answer with a fixed status and body (a page
              that something in front of the server put in the answer's place)
    late      hold the request for ``seconds``, then answer as ``then`` does (act included),
              whether or not the client still waits: a server still at work after its client
              gave up (ends early, doing nothing, when the server stops)
    held      as late, but held until the test sets ``release`` (a ``threading.Event``): once
              the client has given up, or something else has happened meanwhile
    dated     the normal answer as the server saw things when the request came (act included),
              sent only once the test sets ``release``: an answer on its way while something
              else changes the server
    stall     a normal answer whose body stops after ``size`` bytes, the connection held open
              until the server stops (downloads)
    """

    kind: str
    status: int = 200
    message: str | None = None
    body: Any = None
    seconds: float = 0.0
    then: Answer | None = None
    size: int = 0
    release: threading.Event | None = None

    @classmethod
    def ok(cls) -> Answer:
        return cls("ok")

    @classmethod
    def refuse(cls, message: str | None = None) -> Answer:
        return cls("refuse", message=message)

    @classmethod
    def fail(cls, status: int = 500, message: str = "stand-in server failure") -> Answer:
        return cls("fail", status=status, message=message)

    @classmethod
    def hang(cls) -> Answer:
        return cls("hang")

    @classmethod
    def drop(cls) -> Answer:
        return cls("drop")

    @classmethod
    def lost(cls) -> Answer:
        return cls("lost")

    @classmethod
    def reset(cls) -> Answer:
        return cls("reset")

    @classmethod
    def cut_short(cls) -> Answer:
        return cls("cut-short")

    @classmethod
    def late(cls, seconds: float, then: Answer | None = None) -> Answer:
        return cls("late", seconds=seconds, then=then or cls.ok())

    @classmethod
    def held(cls, release: threading.Event, then: Answer | None = None) -> Answer:
        return cls("held", then=then or cls.ok(), release=release)

    @classmethod
    def dated(cls, release: threading.Event) -> Answer:
        return cls("dated", release=release)

    @classmethod
    def truncate(cls) -> Answer:
        return cls("truncate")

    @classmethod
    def trickle(cls, part: str) -> Answer:
        """``part``: "headers" or "body", the part sent slowly."""
        if part not in ("headers", "body"):
            raise ValueError(f"a trickled part is headers or body, not {part!r}")
        return cls(f"trickle-{part}")

    @classmethod
    def stall(cls, after: int) -> Answer:
        return cls("stall", size=after)

    @classmethod
    def redirect_loop(cls) -> Answer:
        return cls("redirect-loop", status=302)

    @classmethod
    def long_headers(cls, size: int = 2 << 20) -> Answer:
        return cls("long-headers", size=size)

    @classmethod
    def inflating(cls, size: int = 1 << 30) -> Answer:
        return cls("inflating", size=size)

    @classmethod
    def reply(cls, status: int, body: Any) -> Answer:
        return cls("reply", status=status, body=body)

    @classmethod
    def acted(cls, status: int, body: Any) -> Answer:
        return cls("acted", status=status, body=body)


_TRICKLED = {"trickle-headers": TRICKLE_HEADERS, "trickle-body": TRICKLE_BODY}

_REFUSALS = {
    "start_config": (200, "start configuration refused"),
    "gateway_config": (403, "gateway configuration refused"),
    "close_proxy_session": (404, "proxy session not found"),
    "download": (403, "download refused"),
    **BROWSER_REFUSALS,
    **CLI_SERVICE_REFUSALS,
}


class StandInServer(RecordingHttpServer):
    """The product's server on 127.0.0.1 for the kernel's start flow (see the module text)."""

    def __init__(
        self,
        *,
        api_key: str | None = None,
        host: str = "127.0.0.1",
        port: int = 0,
    ) -> None:
        super().__init__(host, port)
        self.api_key = api_key
        # Versions the start configuration names; None leaves that binary out.
        self.versions: dict[str, str | None] = dict(DEFAULT_VERSIONS)
        # Behaviour baked into archives built from now on, per binary type.
        self.modes: dict[str, str] = {t: "ok" for t in BINARY_TYPES}
        # The server's own proxy choice for the browser; None answers the request's.
        self.proxy_type: int | None = None
        # Fields laid over every normal answer (a None value blanks that field).
        self.start_config_overrides: dict[str, Any] = {}
        self.gateway_config_overrides: dict[str, Any] = {}
        self.sessions_opened: list[int] = []
        self.sessions_closed: list[Any] = []
        self.downloads: list[tuple[str, str]] = []
        # Incompressible bytes added to archives built from now on: a build of a real size.
        self.archive_padding = 0
        # Downloads go out at this many bytes a second (none: at once).
        self.download_rate: float | None = None
        self._standing: dict[str, Answer] = {}
        self._queued: dict[str, deque[Answer]] = {}
        self._session_ids = itertools.count(7001)
        self._archives: dict[tuple[str, str, str, int], bytes] = {}
        self._state_lock = threading.Lock()
        # The releases of held answers: a stopping server sets them, so none waits on.
        self._holds: set[threading.Event] = set()
        self.browser_resources = BrowserResources()
        self.cli_services = CliServices()

    # -- set-up -----------------------------------------------------------------------------

    def set_answer(self, route: str, answer: Answer, *, times: int | None = None) -> None:
        """Answer ``route`` with ``answer``: from now on, or for the next ``times`` requests.

        Routes: "start_config", "gateway_config", "close_proxy_session", "download",
        "download:<binary type>" for one type's downloads, the browser routes
        (``browser_resources.BROWSER_ROUTES``) and the client's service routes
        (``cli_services.CLI_SERVICE_ROUTES``).
        """
        base, _, binary_type = route.partition(":")
        if base not in ROUTES or (
            binary_type and (base != "download" or binary_type not in BINARY_TYPES)
        ):
            raise ValueError(f"unknown route {route!r}")
        with self._state_lock:
            if times is None:
                self._standing[route] = answer
            else:
                self._queued.setdefault(route, deque()).extend([answer] * times)

    def stop(self) -> None:
        self._released.set()  # first: a hold let go from now on answers nothing
        with self._state_lock:
            holds, self._holds = self._holds, set()
        for release in holds:
            release.set()
        super().stop()

    def reset_answers(self) -> None:
        with self._state_lock:
            self._standing.clear()
            self._queued.clear()

    def kernel_api_config(self) -> dict[str, Any]:
        """Configuration for ``KernelApiClient`` that reaches this server."""
        return {"server_url": self.base_url, "api_key": self.api_key, "trust_env": False}

    def kernel_api(self, **config: Any) -> KernelApiClient:
        """A ``KernelApiClient`` of this server; environment variables do not redirect it."""
        return KernelApiClient({**self.kernel_api_config(), **config}, environ={})

    def download_url(self, binary_type: str, version: str) -> str:
        return self.url(
            f"{DOWNLOAD_PREFIX}{binary_type}/{quote(version, safe='')}/"
            f"{quote(archive_name(binary_type, version), safe='')}"
        )

    def archive(self, binary_type: str, version: str, mode: str | None = None) -> bytes:
        """The archive served for that binary (built once per type, version and mode)."""
        mode = self.modes[binary_type] if mode is None else mode
        key = (binary_type, version, mode, self.archive_padding)
        with self._state_lock:
            data = self._archives.get(key)
        if data is None:
            data = build_archive(binary_type, version, mode, padding=self.archive_padding)
            with self._state_lock:
                data = self._archives.setdefault(key, data)
        return data

    def start_config_requests(self) -> list[dict[str, Any]]:
        return [r.json() for r in self.requests_to(START_CONFIG_PATH)]

    def gateway_config_requests(self) -> list[dict[str, Any]]:
        return [r.json() for r in self.requests_to(GATEWAY_CONFIG_PATH)]

    def open_sessions(self) -> list[int]:
        """Proxy sessions opened for a start configuration and not closed since, in order."""
        with self._state_lock:
            closed = set(self.sessions_closed)
            return [s for s in self.sessions_opened if s not in closed]

    # -- answering --------------------------------------------------------------------------

    def _take_answer(self, *routes: str) -> Answer:
        with self._state_lock:
            for route in routes:
                queue = self._queued.get(route)
                if queue:
                    return queue.popleft()
            for route in routes:
                if route in self._standing:
                    return self._standing[route]
        return Answer.ok()

    def _needs_key(self, request: RecordedRequest) -> bool:
        # Downloads are served as a download host serves them: the kernel's downloader never
        # sends the server's key, so only the API routes and the client's services ask for it.
        if request.method == "GET" and request.path.startswith(DOWNLOAD_PREFIX):
            return False
        return self.api_key is not None and not self.cli_services.is_open(request)

    def dispatch(self, request: RecordedRequest) -> Reply:
        if self._needs_key(request):
            if request.headers.get("authorization") != f"Bearer {self.api_key}":
                return reply(401, {"success": False, "error_message": "invalid API key"})
        if request.method == "POST" and request.path == START_CONFIG_PATH:
            return self._answer(request, "start_config", self._start_config)
        if request.method == "POST" and request.path == GATEWAY_CONFIG_PATH:
            return self._answer(request, "gateway_config", self._gateway_config)
        if request.method == "POST" and request.path == CLOSE_PROXY_SESSION_PATH:
            return self._answer(request, "close_proxy_session", self._close_session)
        if request.method == "GET" and request.path.startswith(DOWNLOAD_PREFIX):
            parts = [unquote(p) for p in request.path[len(DOWNLOAD_PREFIX) :].split("/")]
            if len(parts) != 3 or parts[0] not in BINARY_TYPES or not parts[1]:
                return reply(404, {"success": False, "error_message": "no such download"})
            binary_type, version, _ = parts
            return self._answer(
                request,
                "download",
                lambda asked: self._download(asked, binary_type, version),
                specific=f"download:{binary_type}",
            )
        browser_route = self.browser_resources.receive(request)
        if browser_route is not None:
            return self._answer(request, *browser_route)
        service_route = self.cli_services.receive(request)
        if service_route is not None:
            return self._answer(request, *service_route)
        return super().dispatch(request)

    def _answer(self, request, route, build, *, specific: str | None = None) -> Reply:
        answer = self._take_answer(*((specific, route) if specific else (route,)))
        return self._answer_as(answer, request, route, build)

    def _answer_as(self, answer: Answer, request, route, build) -> Reply:
        if answer.kind == "late":
            if self._released.wait(answer.seconds):
                return Reply(action=DROP)  # stopping: nothing acts any more
            return self._answer_as(answer.then or Answer.ok(), request, route, build)
        if answer.kind in ("held", "dated"):
            built = build(request) if answer.kind == "dated" else None
            with self._state_lock:
                self._holds.add(answer.release)
            if not self._released.is_set():
                answer.release.wait()
            if self._released.is_set():
                return Reply(action=DROP)
            if built is not None:
                return built
            return self._answer_as(answer.then or Answer.ok(), request, route, build)
        if answer.kind in ("ok", "truncate"):
            built = build(request)
            if answer.kind == "truncate":
                built.action = TRUNCATE
            return built
        if answer.kind in _TRICKLED:
            built = build(request)
            built.action = _TRICKLED[answer.kind]
            return built
        if answer.kind in ("reply", "acted"):
            if answer.kind == "acted":
                build(request)
            return reply(answer.status, answer.body)
        if answer.kind == "redirect-loop":
            asked = request.path + (f"?{request.query}" if request.query else "")
            return reply(answer.status, b"", {"Location": self.url(asked)})
        if answer.kind == "long-headers":
            built = build(request)
            built.headers["X-Padding"] = "p" * answer.size
            return built
        if answer.kind == "stall":
            built = build(request)
            built.stall_after = answer.size
            return built
        if answer.kind == "inflating":
            built = build(request)
            built.body = gzip_padded(built.body, answer.size)
            built.headers["Content-Encoding"] = "gzip"
            return built
        if answer.kind == "hang":
            return Reply(action=HANG)
        if answer.kind == "drop":
            return Reply(action=DROP)
        if answer.kind == "lost":
            build(request)
            return Reply(action=DROP)
        if answer.kind == "reset":
            build(request)
            return Reply(action=RESET)
        if answer.kind == "cut-short":
            built = build(request)
            built.body = built.body[: len(built.body) // 2]
            return built
        if answer.kind == "refuse":
            status, default = _REFUSALS[route]
            return reply(status, {"success": False, "error_message": answer.message or default})
        if answer.kind == "fail":
            return reply(answer.status, {"success": False, "error_message": answer.message})
        raise ValueError(f"unknown answer kind {answer.kind!r}")

    def _versioned(self, binary_type: str) -> tuple[str | None, str | None]:
        version = self.versions.get(binary_type)
        return version, (self.download_url(binary_type, version) if version else None)

    def _start_config(self, request: RecordedRequest) -> Reply:
        try:
            body = StartConfigRequest.model_validate(request.json()).model_dump(
                mode="json", exclude_none=True
            )
        except (ValueError, ValidationError) as exc:
            return _unprocessable("invalid request", exc)
        if self.browser_resources.was_deleted(body["browser_id"]):
            # As the product's server: a browser deleted there is started no more.
            return reply(200, {"success": False, "error_message": BROWSER_NOT_FOUND})
        proxy_type = self.proxy_type if self.proxy_type is not None else body.get("proxy_type")
        needs_gateway = proxy_type in GATEWAY_PROXY_TYPES
        session_id = None
        if needs_gateway or body.get("proxy") is not None:
            session_id = next(self._session_ids)
            with self._state_lock:
                self.sessions_opened.append(session_id)
        offer = body.get("gateway_runtime_offer")
        if offer:
            gateway_payload = encode_opaque(offer)
        elif needs_gateway and proxy_type != int(ProxyType.CUSTOM):
            # A custom proxy's payload comes from the gateway configuration call instead.
            gateway_payload = encode_opaque({"browser_id": body["browser_id"], "server_made": True})
        else:
            gateway_payload = None
        kernel_version, kernel_url = self._versioned("kernel")
        gateway_version, gateway_url = self._versioned("gateway")
        relay_version, relay_url = self._versioned("relay_client")
        init = {
            "browser_id": body["browser_id"],
            "machine_code": body.get("machine_code"),
            "session_id": session_id,
            "user_data_path": body.get("user_data_path"),
            "ipc": body.get("ipc"),
            "advanced": body.get("advanced"),
            "proxy": body.get("proxy"),
        }
        answer = {
            "success": True,
            "error_message": None,
            "browser_id": body["browser_id"],
            "session_id": session_id,
            "proxy_type": proxy_type,
            "browser_app_version": kernel_version,
            "kernel_version": kernel_version,
            "kernel_download_url": kernel_url,
            "gateway_version": gateway_version,
            "gateway_download_url": gateway_url,
            "relay_version": relay_version,
            "relay_download_url": relay_url,
            "encrypted_user_data_path": encode_opaque(
                {"user_data_path": body.get("user_data_path")}
            ),
            "encrypted_initjson": encode_opaque(init),
            "encrypted_gateway_payload": gateway_payload,
        }
        answer.update(self.start_config_overrides)
        return reply(200, answer)

    def _gateway_config(self, request: RecordedRequest) -> Reply:
        try:
            payload = GatewayLaunchPayload.model_validate(request.json()).model_dump(mode="json")
        except (ValueError, ValidationError) as exc:
            return _unprocessable("invalid payload", exc)
        gateway_version, gateway_url = self._versioned("gateway")
        answer = {
            "encrypted_gateway_payload": encode_opaque(payload),
            "gateway_version": gateway_version,
            "gateway_download_url": gateway_url,
        }
        answer.update(self.gateway_config_overrides)
        return reply(200, answer)

    def _close_session(self, request: RecordedRequest) -> Reply:
        try:
            session_id = (request.json() or {}).get("session_id")
        except (ValueError, AttributeError):
            return reply(400, {"success": False, "error_message": "invalid request"})
        with self._state_lock:
            self.sessions_closed.append(session_id)
            known = session_id in self.sessions_opened
        return reply(200, {"success": True, "session_id": session_id, "known": known})

    def _download(self, request: RecordedRequest, binary_type: str, version: str) -> Reply:
        """The archive, or its rest from where a Range asks (as a download host serves it:
        with a validator, and the whole file again when the If-Range one is not its own)."""
        data = self.archive(binary_type, version)
        with self._state_lock:
            self.downloads.append((binary_type, version))
        headers = {"Content-Type": "application/gzip", "ETag": _etag(data)}
        start = _range_start(request, headers["ETag"])
        if start is not None and start < len(data):
            headers["Content-Range"] = f"bytes {start}-{len(data) - 1}/{len(data)}"
            answer = reply(206, data[start:], headers)
        else:
            answer = reply(200, data, headers)
        answer.rate = self.download_rate
        return answer


def _etag(data: bytes) -> str:
    return '"' + hashlib.sha256(data).hexdigest()[:32] + '"'


def _range_start(request: RecordedRequest, etag: str) -> int | None:
    """Where a "bytes=N-" Range asks the answer to start; none for a whole file."""
    asked = request.headers.get("range", "")
    if_range = request.headers.get("if-range")
    if not asked.startswith("bytes=") or not asked.endswith("-") or if_range not in (None, etag):
        return None
    start = asked[len("bytes=") : -1]
    return int(start) if start.isdigit() else None
