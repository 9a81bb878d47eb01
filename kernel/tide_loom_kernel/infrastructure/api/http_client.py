"""Asynchronous JSON-over-HTTP base client of the product server."""

from __future__ import annotations

import json
import logging
import time
from collections.abc import Mapping
from typing import Any
from urllib.parse import quote

from tide_loom_kernel.config import HTTP_TIMEOUT_ENV, KernelSettings
from tide_loom_kernel.infrastructure.api.api_errors import (
    MAX_ANSWER_BYTES,
    ApiAnswerTooLargeError,
    ApiConfigurationError,
    ApiError,
    ApiHTTPError,
    ApiRedirectError,
    ApiResponseError,
    ApiTimeoutError,
    ApiTransportError,
    ApiUnreadableAnswerError,
    broken_off_message,
    no_answer_message,
    unreachable_message,
    url_for_log,
)
from tide_loom_kernel.infrastructure.api.exchange import exchange
from tide_loom_kernel.infrastructure.api.http_logging import keep_library_request_log_off
from tide_loom_kernel.infrastructure.runtime.environment import laid_over_environ

# The failures and their wording live with the exchange; callers import them from here too.
__all__ = [
    "MAX_ANSWER_BYTES",
    "ApiAnswerTooLargeError",
    "ApiConfigurationError",
    "ApiError",
    "ApiHTTPError",
    "ApiRedirectError",
    "ApiResponseError",
    "ApiTimeoutError",
    "ApiTransportError",
    "ApiUnreadableAnswerError",
    "BaseHttpClient",
    "broken_off_message",
    "no_answer_message",
    "request_headers",
    "server_message",
    "unreachable_message",
    "url_for_log",
]

logger = logging.getLogger(__name__)
keep_library_request_log_off()

_USER_AGENT = "tide-loom-kernel"
_MESSAGE_KEYS = ("error_message", "message", "error", "detail")
_MAX_MESSAGE_CHARACTERS = 200
# What a path may carry as it is. Callers encode each id as one segment (quote(id, safe=""));
# their escapes are kept, and anything a path cannot carry ("?", "#", blanks) is encoded here,
# so a raw id can never turn into a query or a fragment.
_PATH_SAFE = "/:@!$&'()*+,;=%"
_DOT_SEGMENTS = frozenset({".", ".."})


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


class BaseHttpClient:
    """Sends JSON requests to the configured server and decodes JSON object answers.

    ``_get(path, params=None)``, ``_post(path, body)`` and ``_request(method, path, body=None)``
    return the answer as a dict (an empty body gives ``{}``) or raise: ``ApiConfigurationError``
    without a server URL, ``ApiTimeoutError`` or ``ApiTransportError`` when the exchange fails,
    ``ApiHTTPError`` for any status outside 2xx (``ApiRedirectError`` for a redirect, which is
    not followed: a body would not survive one), ``ApiAnswerTooLargeError`` for an answer over
    ``MAX_ANSWER_BYTES``, ``ApiUnreadableAnswerError`` (an ``ApiResponseError``, and an
    ``ApiTransportError`` since the server acted) for a success whose answer is not a JSON
    object, ``ValueError`` for a path with "." or ".." segments.

    Each request is one ``exchange`` (module ``exchange``), with a client of its own: callers
    run requests on different event loops (the command line opens a fresh loop per call), and a
    pooled client is tied to one loop. A request waits ``http_timeout`` seconds for the server
    unless it names a shorter wait: for each step, and for the whole exchange (headers and
    body). The API key goes out as a bearer token and is never logged.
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
        started = time.perf_counter()
        request = f"{method} {path}"
        answer = await exchange(
            method,
            url,
            request=request,
            seconds=seconds,
            timed_out=no_answer_message(request, seconds, setting),
            limit=MAX_ANSWER_BYTES,
            server_url=self._settings.server_url,
            trust_env=self._settings.trust_env,
            environ=self._environ,
            headers=self._headers(),
            json=body,
            params=query,
        )
        logger.debug(
            "%s %s -> %d in %.1f ms",
            method,
            path,
            answer.status_code,
            (time.perf_counter() - started) * 1000.0,
        )
        content = answer.content
        if not answer.is_success:
            message = server_message(content, answer.reason_phrase or "error")
            raise ApiHTTPError(method, path, answer.status_code, message)
        if not content:
            return {}
        try:
            decoded = json.loads(content)
        except ValueError as exc:
            raise ApiUnreadableAnswerError(f"{method} {path}: the answer is not JSON") from exc
        if not isinstance(decoded, dict):
            raise ApiUnreadableAnswerError(f"{method} {path}: the answer is not a JSON object")
        return decoded
