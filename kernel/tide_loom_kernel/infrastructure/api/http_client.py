"""Asynchronous JSON-over-HTTP base client of the product server."""

from __future__ import annotations

import logging
import time
from collections.abc import Mapping
from typing import Any
from urllib.parse import quote, urlsplit, urlunsplit

import httpx

from tide_loom_kernel.config import KernelSettings

logger = logging.getLogger(__name__)

_USER_AGENT = "tide-loom-kernel"
_MESSAGE_KEYS = ("error_message", "message", "error", "detail")
# Characters a path segment may carry as they are; everything else is percent-encoded, so a
# "?", "#" or "%" inside an id stays part of the path.
_PATH_SAFE = "/:@!$&'()*+,;="
_DOT_SEGMENTS = frozenset({".", ".."})


class _NoRequestUrlLines(logging.Filter):
    """Drops httpx's own line per request: it carries the whole URL, query included, and signed
    download URLs keep their secret there. Our own debug line names method and path only."""

    def filter(self, record: logging.LogRecord) -> bool:
        return not (isinstance(record.msg, str) and record.msg.startswith("HTTP Request:"))


def _quiet_library_request_lines() -> None:
    library_logger = logging.getLogger("httpx")
    if not any(isinstance(f, _NoRequestUrlLines) for f in library_logger.filters):
        library_logger.addFilter(_NoRequestUrlLines())


_quiet_library_request_lines()


class ApiError(Exception):
    """A request to the product server failed."""


class ApiConfigurationError(ApiError):
    """The client cannot make requests: the server address is not configured."""


class ApiTransportError(ApiError):
    """The server could not be reached, or the exchange broke off."""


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


def _error_message(response: httpx.Response) -> str:
    if response.is_redirect:
        target = url_for_log(response.headers.get("location", ""))
        return f"redirected to {target}; set server_url to the address the server answers on"
    try:
        body = response.json()
    except ValueError:
        body = None
    if isinstance(body, dict):
        for key in _MESSAGE_KEYS:
            value = body.get(key)
            if isinstance(value, dict):
                value = value.get("message")
            if isinstance(value, str) and value.strip():
                return value.strip()
    text = response.text.strip()
    if text:
        return text[:200]
    return response.reason_phrase or "error"


class BaseHttpClient:
    """Sends JSON requests to the configured server and decodes JSON object answers.

    ``_get(path, params=None)``, ``_post(path, body)`` and ``_request(method, path, body=None)``
    return the answer as a dict (an empty body gives ``{}``) or raise: ``ApiConfigurationError``
    without a server URL, ``ApiTimeoutError`` or ``ApiTransportError`` when the exchange fails,
    ``ApiHTTPError`` for any status outside 2xx, ``ApiResponseError`` for an answer that is not
    a JSON object, ``ValueError`` for a path with "." or ".." segments.

    Each request uses its own ``httpx.AsyncClient``: callers run requests on different event
    loops (the command line opens a fresh loop per call), and a pooled client is tied to one loop.
    The API key goes out as a bearer token and is never logged.
    """

    def __init__(
        self,
        config: KernelSettings | Mapping[str, Any] | None = None,
        *,
        environ: Mapping[str, str] | None = None,
    ) -> None:
        self._settings = KernelSettings.from_config(config, environ=environ)

    def __repr__(self) -> str:
        return f"{type(self).__name__}(server_url={self._settings.server_url!r})"

    @property
    def settings(self) -> KernelSettings:
        return self._settings

    @property
    def base_url(self) -> str | None:
        return self._settings.server_url

    def _url(self, path: str) -> str:
        """The URL of ``path``, which is literal text: it is percent-encoded here."""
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
        headers = {"Accept": "application/json", "User-Agent": _USER_AGENT}
        api_key = self._settings.api_key_value()
        if api_key:
            headers["Authorization"] = f"Bearer {api_key}"
        return headers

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
    ) -> dict[str, Any]:
        url = self._url(path)
        query = {k: v for k, v in (params or {}).items() if v is not None} or None
        started = time.perf_counter()
        try:
            async with httpx.AsyncClient(
                timeout=self._settings.http_timeout, trust_env=self._settings.trust_env
            ) as client:
                response = await client.request(
                    method, url, json=body, params=query, headers=self._headers()
                )
        except httpx.TimeoutException as exc:
            raise ApiTimeoutError(
                f"{method} {path}: no answer within {self._settings.http_timeout:g} s "
                f"({type(exc).__name__}); raise http_timeout if the server is slow"
            ) from exc
        except httpx.ConnectError as exc:
            raise ApiTransportError(
                f"{method} {path}: cannot connect to {url_for_log(self._settings.server_url)} "
                f"({str(exc) or type(exc).__name__}); check server_url and that the server runs"
            ) from exc
        except httpx.HTTPError as exc:
            detail = str(exc) or type(exc).__name__
            raise ApiTransportError(f"{method} {path} failed: {detail}") from exc
        logger.debug(
            "%s %s -> %d in %.1f ms",
            method,
            path,
            response.status_code,
            (time.perf_counter() - started) * 1000.0,
        )
        if not response.is_success:
            # Redirects are not followed: a POST body would not survive one.
            raise ApiHTTPError(method, path, response.status_code, _error_message(response))
        if not response.content:
            return {}
        try:
            decoded = response.json()
        except ValueError as exc:
            raise ApiResponseError(f"{method} {path}: answer is not JSON") from exc
        if not isinstance(decoded, dict):
            raise ApiResponseError(f"{method} {path}: answer is not a JSON object")
        return decoded
