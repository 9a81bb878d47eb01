"""The client's own calls to the product's service: account, proxy, feedback, logs, skills and
page extraction.

Calls block (the command daemon runs forwarded commands synchronously). The server address and
the API key are resolved like the kernel's (``TIDE_LOOM_SERVER_URL`` overrides the stored
address; a key in ``TIDE_LOOM_API_KEY`` serves when none is stored), at the moment the client is
made, so a forwarded command uses the environment its request brought. The key goes out as a
bearer token and is never logged.
"""

from __future__ import annotations

import json
import logging
import time
from collections.abc import Mapping
from typing import Any
from urllib.parse import quote

from pydantic import BaseModel, ValidationError
from tide_loom_kernel.config import HTTP_TIMEOUT_ENV, KernelSettings
from tide_loom_kernel.domain.error_codes import ErrorCode as KernelErrorCode
from tide_loom_kernel.infrastructure.api.exchange import exchange
from tide_loom_kernel.infrastructure.api.http_client import (
    MAX_ANSWER_BYTES,
    ApiError,
    ApiHTTPError,
    ApiTransportError,
    no_answer_message,
    request_headers,
    server_message,
)
from tide_loom_kernel.infrastructure.api.http_logging import keep_library_request_log_off
from tide_loom_kernel.infrastructure.runtime.environment import laid_over_environ

from tide_loom_cli.conf.settings import get_settings
from tide_loom_cli.error_codes import CLIErrorCode
from tide_loom_cli.errors import TideLoomCLIError
from tide_loom_cli.exchange_runner import run_to_end

logger = logging.getLogger(__name__)
keep_library_request_log_off()

_USER_AGENT = "tide-loom-cli"
PROXY_REGIONS_PATH = "/v2/proxy/regions"


class CliServiceError(TideLoomCLIError):
    """A call to the product's service failed; ``status_code`` is the HTTP status, if any, and
    ``unreachable`` tells a server that could not be reached or gave no answer that could be
    read whole in time. A key the server refused (401/403) asks for a new one."""

    def __init__(
        self,
        message: str,
        *,
        status_code: int | None = None,
        unreachable: bool = False,
        error_code: int | None = None,
    ) -> None:
        if error_code is None and status_code in (401, 403):
            error_code = CLIErrorCode.CLI_AUTH_REQUIRED
        super().__init__(message, error_code=error_code)
        self.status_code = status_code
        self.unreachable = unreachable


def path_segment(value: object) -> str:
    """One id as one path segment: "/", "?" or "#" in it can never reach another resource."""
    text = str(value)
    if text in ("", ".", ".."):
        raise ValueError(f"{text!r} cannot name a resource")
    return quote(text, safe="")


def read_answer[M: BaseModel](model: type[M], answer: Mapping[str, Any], request: str) -> M:
    """``model`` from the fields of a server answer it declares; anything else the server sends
    (credentials among it) is left out. A malformed answer is the service's failure."""
    fields = {key: answer[key] for key in model.model_fields if key in answer}
    try:
        return model.model_validate(fields)
    except ValidationError as exc:
        problems = "; ".join(
            f"{'.'.join(str(part) for part in error['loc'])}: {error['msg']}"
            for error in exc.errors(include_url=False, include_input=False)
        )
        raise CliServiceError(
            f"{request}: the server's answer is not understood ({problems})"
        ) from exc


class CliServiceClient:
    """Synchronous JSON requests to the product's service; answers are JSON objects."""

    def __init__(self, settings: KernelSettings) -> None:
        if not settings.server_url:
            raise CliServiceError(
                "The tide-loom server address is not configured; set TIDE_LOOM_SERVER_URL."
            )
        self._settings = settings
        # As the kernel's client: the variables in force now serve its proxies and certificates.
        self._environ = laid_over_environ()

    def __repr__(self) -> str:
        return f"{type(self).__name__}(server_url={self._settings.server_url!r})"

    @property
    def base_url(self) -> str | None:
        return self._settings.server_url

    @property
    def has_api_key(self) -> bool:
        return bool(self._settings.api_key_value())

    def get(self, path: str, params: Mapping[str, Any] | None = None) -> dict[str, Any]:
        return self.request("GET", path, params=params)

    def post(self, path: str, body: Any = None, *, timeout: float | None = None) -> dict[str, Any]:
        return self.request("POST", path, body, timeout=timeout)

    def put(self, path: str, body: Any) -> dict[str, Any]:
        return self.request("PUT", path, body)

    def request(
        self,
        method: str,
        path: str,
        body: Any = None,
        *,
        params: Mapping[str, Any] | None = None,
        timeout: float | None = None,
    ) -> dict[str, Any]:
        """One exchange; every failure is a ``CliServiceError`` that says what to check."""
        url = f"{self._settings.server_url}{path}"
        query = {k: v for k, v in (params or {}).items() if v is not None} or None
        request = f"{method} {path}"
        seconds = timeout or self._settings.http_timeout
        started = time.perf_counter()
        try:
            answer = run_to_end(
                exchange(
                    method,
                    url,
                    request=request,
                    seconds=seconds,
                    timed_out=self._no_answer(request, seconds, given=bool(timeout)),
                    limit=MAX_ANSWER_BYTES,
                    server_url=self._settings.server_url,
                    trust_env=self._settings.trust_env,
                    environ=self._environ,
                    headers=self._headers(),
                    json=body,
                    params=query,
                )
            )
        except ApiError as exc:
            # Its cause is the library's own failure where there is one, as callers that tell a
            # time-out by it expect.
            raise CliServiceError(
                str(exc),
                status_code=exc.status_code if isinstance(exc, ApiHTTPError) else None,
                unreachable=isinstance(exc, ApiTransportError),
            ) from (exc.__cause__ or exc)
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
            raise CliServiceError(
                f"{method} {path}: HTTP {answer.status_code}: {message}",
                status_code=answer.status_code,
            )
        try:
            decoded = json.loads(content) if content else {}
        except ValueError as exc:
            raise CliServiceError(f"{method} {path}: the answer is not JSON") from exc
        if not isinstance(decoded, dict):
            raise CliServiceError(f"{method} {path}: the answer is not a JSON object")
        return decoded

    def proxy_regions(self) -> list[dict[str, Any]]:
        """The proxy regions the server offers, each a mapping with "code" and "name".

        For ``proxy regions`` beside the browser commands: a server it cannot reach is
        reported with the code they report it with.
        """
        try:
            answer = self.get(PROXY_REGIONS_PATH)
        except CliServiceError as exc:
            if not exc.unreachable:
                raise
            raise CliServiceError(
                exc.message, unreachable=True, error_code=KernelErrorCode.SERVER_UNREACHABLE
            ) from exc.__cause__
        items = answer.get("items")
        if not isinstance(items, list):
            raise CliServiceError(
                f"GET {PROXY_REGIONS_PATH}: the server's answer holds no list of regions."
            )
        return [dict(item) for item in items if isinstance(item, dict)]

    def _headers(self) -> dict[str, str]:
        return request_headers(self._settings, _USER_AGENT)

    @staticmethod
    def _no_answer(request: str, seconds: float, *, given: bool) -> str:
        if given:
            # The caller chose the wait: no setting of the user's lengthens it.
            return f"{request}: no answer within {seconds:g} s; try again later."
        return no_answer_message(request, seconds, HTTP_TIMEOUT_ENV)


def get_tide_loom_cli_service_client() -> CliServiceClient:
    """A client for the settings and environment in force now."""
    try:
        settings = KernelSettings.from_config(get_settings().kernel_config())
    except ValueError as exc:
        # The server address is not usable; the message says which setting is wrong.
        raise CliServiceError(f"The tide-loom service settings are invalid: {exc}") from exc
    return CliServiceClient(settings)
