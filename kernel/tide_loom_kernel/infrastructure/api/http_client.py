"""Asynchronous JSON-over-HTTP base client of the product server."""

from __future__ import annotations

import asyncio
import json
import logging
import time
from collections.abc import Mapping
from typing import Any
from urllib.parse import quote, urlsplit, urlunsplit

import httpx

from tide_loom_kernel.config import HTTP_TIMEOUT_ENV, KernelSettings
from tide_loom_kernel.infrastructure.api.client_options import client_options
from tide_loom_kernel.infrastructure.api.http_logging import keep_library_request_log_off
from tide_loom_kernel.infrastructure.runtime.environment import laid_over_environ

logger = logging.getLogger(__name__)
keep_library_request_log_off()

_USER_AGENT = "tide-loom-kernel"
_MESSAGE_KEYS = ("error_message", "message", "error", "detail")
_MAX_MESSAGE_CHARACTERS = 200
# The server's JSON answers are small; anything past this is refused rather than held.
MAX_ANSWER_BYTES = 16 << 20
# What a path may carry as it is. Callers encode each id as one segment (quote(id, safe=""));
# their escapes are kept, and anything a path cannot carry ("?", "#", blanks) is encoded here,
# so a raw id can never turn into a query or a fragment.
_PATH_SAFE = "/:@!$&'()*+,;=%"
_DOT_SEGMENTS = frozenset({".", ".."})


class ApiError(Exception):
    """A request to the product server failed."""


class ApiConfigurationError(ApiError):
    """The client cannot make requests: the server address is not configured."""


class ApiTransportError(ApiError):
    """The server could not be reached, or the exchange broke off."""


class ApiAnswerTooLargeError(ApiError):
    """The server's answer is over ``MAX_ANSWER_BYTES``."""


class ApiTimeoutError(ApiTransportError):
    """The server did not answer within the configured time."""


class ApiResponseError(ApiError):
    """The server answered with a success status but not with a JSON object."""


class ApiHTTPError(ApiError):
    """The server answered with an error status."""

    def __init__(self, method: str, path: str, status_code: int, message: str) -> None:
        super().__init__(f"HTTP {status_code} {method} {path}: {message}")
        self.method = method
        self.path = path
        self.status_code = status_code
        self.message = message


def url_for_log(url: str) -> str:
    """The URL without user information, query and fragment (signed URLs carry secrets there).

    Never raises: it serves error paths, which must not fail on the URL they report.
    """
    if not isinstance(url, str):
        return "<invalid url>"
    try:
        parts = urlsplit(url)
        host = parts.hostname or ""
        if ":" in host:
            host = f"[{host}]"
        try:
            port = parts.port
        except ValueError:
            # Out of range or not a number; the raw text may be part of a mistyped secret.
            host = f"{host}:<invalid port>"
        else:
            if port is not None:
                host = f"{host}:{port}"
        return urlunsplit((parts.scheme, host, parts.path, "", ""))
    except (TypeError, ValueError):
        return "<invalid url>"


def server_message(content: bytes, fallback: str) -> str:
    """What a failed answer says: its JSON message field, else its text, either cut to its
    first 200 characters (an answer may be megabytes long, and the message ends up in results,
    exceptions and log records), else ``fallback``."""
    try:
        body = json.loads(content)
    except ValueError:
        body = None
    if isinstance(body, dict):
        for key in _MESSAGE_KEYS:
            value = body.get(key)
            if isinstance(value, dict):
                value = value.get("message")
            if isinstance(value, str) and value.strip():
                return value.strip()[:_MAX_MESSAGE_CHARACTERS]
    return content.decode("utf-8", "replace").strip()[:_MAX_MESSAGE_CHARACTERS] or fallback


def request_headers(settings: KernelSettings, user_agent: str) -> dict[str, str]:
    """JSON request headers; the API key goes out as a bearer token only."""
    headers = {"Accept": "application/json", "User-Agent": user_agent}
    api_key = settings.api_key_value()
    if api_key:
        headers["Authorization"] = f"Bearer {api_key}"
    return headers


def unreachable_message(request: str, server_url: str | None, exc: Exception) -> str:
    """How both of the host's clients word a server they cannot connect to."""
    return (
        f"{request}: cannot connect to the tide-loom server at {url_for_log(server_url or '')} "
        f"({str(exc) or type(exc).__name__}); check TIDE_LOOM_SERVER_URL (or the stored "
        "server_url) and that the server is running."
    )


def broken_off_message(request: str, exc: Exception) -> str:
    """How both of the host's clients word an exchange that broke off after the connection."""
    return f"{request} failed: {str(exc) or type(exc).__name__}"


def no_answer_message(request: str, seconds: float, setting: str) -> str:
    """How both of the host's clients word a server whose whole answer did not come within its
    wait (a step's time-out or the exchange's deadline: a race for a silent server)."""
    return f"{request}: no answer within {seconds:g} s; raise {setting} if the server is slow"


def _error_message(response: httpx.Response, content: bytes) -> str:
    if response.is_redirect:
        target = url_for_log(response.headers.get("location", ""))
        return f"redirected to {target}; set server_url to the address the server answers on"
    return server_message(content, response.reason_phrase or "error")


async def _read_bounded(response: httpx.Response, request: str) -> bytes:
    """The decoded body, or ``ApiAnswerTooLargeError`` as soon as it passes the bound."""
    refusal = f"{request}: the server's answer is over {MAX_ANSWER_BYTES} bytes; refused"
    announced = response.headers.get("content-length", "")
    if announced.isdigit() and int(announced) > MAX_ANSWER_BYTES:
        raise ApiAnswerTooLargeError(refusal)
    content = bytearray()
    async for chunk in response.aiter_bytes():
        content += chunk
        if len(content) > MAX_ANSWER_BYTES:
            raise ApiAnswerTooLargeError(refusal)
    return bytes(content)


class BaseHttpClient:
    """Sends JSON requests to the configured server and decodes JSON object answers.

    ``_get(path, params=None)``, ``_post(path, body)`` and ``_request(method, path, body=None)``
    return the answer as a dict (an empty body gives ``{}``) or raise: ``ApiConfigurationError``
    without a server URL, ``ApiTimeoutError`` or ``ApiTransportError`` when the exchange fails,
    ``ApiHTTPError`` for any status outside 2xx, ``ApiResponseError`` for an answer that is not
    a JSON object, ``ValueError`` for a path with "." or ".." segments.

    Each request uses its own ``httpx.AsyncClient``: callers run requests on different event
    loops (the command line opens a fresh loop per call), and a pooled client is tied to one loop.
    The clients share the process's TLS context, so a request does not load the certificates
    again. A request waits ``http_timeout`` seconds for the server unless it names a shorter
    wait: for each step, and for the whole exchange (headers and body), so a server that
    answers a byte at a time cannot hold it longer. The API key goes out as a bearer token and
    is never logged.
    """

    def __init__(
        self,
        config: KernelSettings | Mapping[str, Any] | None = None,
        *,
        environ: Mapping[str, str] | None = None,
    ) -> None:
        # The variables in force now (given, or laid over the process's here) serve every
        # request of this client: its proxies and certificates as well as its settings.
        self._environ = laid_over_environ() if environ is None else environ
        self._settings = KernelSettings.from_config(config, environ=self._environ)

    def __repr__(self) -> str:
        return f"{type(self).__name__}(server_url={self._settings.server_url!r})"

    @property
    def settings(self) -> KernelSettings:
        return self._settings

    @property
    def base_url(self) -> str | None:
        return self._settings.server_url

    def _url(self, path: str) -> str:
        """The URL of ``path``: ids in it already encoded, what a path cannot carry encoded here."""
        if not self._settings.server_url:
            raise ApiConfigurationError(
                "product server URL is not configured (set server_url or TIDE_LOOM_SERVER_URL)"
            )
        if _DOT_SEGMENTS.intersection(path.split("/")):
            # The URL layer would fold them away and address another resource.
            raise ValueError(
                f"request path {path!r} has a '.' or '..' segment; check the ids put into it"
            )
        return self._settings.server_url + "/" + quote(path.lstrip("/"), safe=_PATH_SAFE)

    def _headers(self) -> dict[str, str]:
        return request_headers(self._settings, _USER_AGENT)

    async def _get(self, path: str, params: Mapping[str, Any] | None = None) -> dict[str, Any]:
        return await self._request("GET", path, params=params)

    async def _post(self, path: str, body: Any = None) -> dict[str, Any]:
        return await self._request("POST", path, body)

    async def _request(
        self,
        method: str,
        path: str,
        body: Any = None,
        *,
        params: Mapping[str, Any] | None = None,
        timeout: tuple[float, str] | None = None,
    ) -> dict[str, Any]:
        """``timeout``: the wait for this request and the setting that gives it, when it is not
        ``http_timeout``."""
        url = self._url(path)
        query = {k: v for k, v in (params or {}).items() if v is not None} or None
        seconds, setting = timeout or (self._settings.http_timeout, HTTP_TIMEOUT_ENV)
        trust_env = self._settings.trust_env
        started = time.perf_counter()
        request = f"{method} {path}"
        try:
            # One deadline for the whole exchange, as downloads have: each step's own time-out
            # alone lets a server that sends a byte at a time hold a command for ever.
            async with (
                asyncio.timeout(seconds),
                httpx.AsyncClient(
                    timeout=seconds, **client_options(trust_env, self._environ)
                ) as client,
                client.stream(
                    method, url, json=body, params=query, headers=self._headers()
                ) as response,
            ):
                content = await _read_bounded(response, request)
        except (TimeoutError, httpx.TimeoutException) as exc:
            raise ApiTimeoutError(no_answer_message(request, seconds, setting)) from exc
        except httpx.ConnectError as exc:
            raise ApiTransportError(
                unreachable_message(request, self._settings.server_url, exc)
            ) from exc
        except httpx.HTTPError as exc:
            raise ApiTransportError(broken_off_message(request, exc)) from exc
        logger.debug(
            "%s %s -> %d in %.1f ms",
            method,
            path,
            response.status_code,
            (time.perf_counter() - started) * 1000.0,
        )
        if not response.is_success:
            # Redirects are not followed: a POST body would not survive one.
            message = _error_message(response, content)
            raise ApiHTTPError(method, path, response.status_code, message)
        if not content:
            return {}
        try:
            decoded = json.loads(content)
        except ValueError as exc:
            raise ApiResponseError(f"{method} {path}: answer is not JSON") from exc
        if not isinstance(decoded, dict):
            raise ApiResponseError(f"{method} {path}: answer is not a JSON object")
        return decoded
