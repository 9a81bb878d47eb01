"""The kernel's browser manager: the command side's way to the server's browsers.

Every operation answers with an ``OperationResult``. What goes wrong on the way (the server
refuses, answers with an error status, cannot be reached or is not configured) comes back as a
failure whose error carries a kernel ``ErrorCode``, its name and a message; nothing is raised
for it. One manager may serve several event loops: each request uses a client of its own.
"""

from __future__ import annotations

import time
from collections.abc import Awaitable, Mapping
from typing import Any

from tide_loom_kernel.config import KernelSettings
from tide_loom_kernel.domain.browser_models import BrowserListData, ServerBrowserItem
from tide_loom_kernel.domain.enums import BrowserProfileMode
from tide_loom_kernel.domain.error_codes import ErrorCode
from tide_loom_kernel.domain.result import ErrorInfo, OperationResult, ResultMeta
from tide_loom_kernel.infrastructure.api.browser_api import BrowserApiClient
from tide_loom_kernel.infrastructure.api.http_client import (
    ApiConfigurationError,
    ApiError,
    ApiHTTPError,
    ApiTimeoutError,
    ApiTransportError,
)

_UNAUTHORIZED_STATUSES = (401, 403)


def _meta() -> ResultMeta:
    return ResultMeta(timestamp_ms=int(time.time() * 1000))


def _failure(
    code: ErrorCode, operation: str, message: str, details: dict[str, Any] | None = None
) -> OperationResult[Any]:
    error = ErrorInfo(
        error_code=code.value, name=code.name, phase=operation, message=message, details=details
    )
    return OperationResult(success=False, error=error, meta=_meta())


def _request_sent(exc: Exception) -> bool:
    if isinstance(exc, ApiConfigurationError):
        return False
    import httpx  # loaded with the client that raised

    return not isinstance(exc.__cause__, (httpx.ConnectError, httpx.ConnectTimeout))


def _refusal_code(answer: Mapping[str, Any]) -> ErrorCode:
    """The kernel code the server named, when it named one, else a generic refusal."""
    try:
        return ErrorCode(answer.get("error_code"))
    except ValueError:
        return ErrorCode.SERVER_REQUEST_FAILED


def _http_failure(operation: str, exc: ApiHTTPError, browser_id: object) -> OperationResult[Any]:
    if exc.status_code in _UNAUTHORIZED_STATUSES:
        return _failure(ErrorCode.SERVER_UNAUTHORIZED, operation, str(exc))
    if exc.status_code == 404 and browser_id is not None:
        message = f"Browser {browser_id} does not exist on the server ({exc.message})"
        return _failure(ErrorCode.SERVER_BROWSER_NOT_FOUND, operation, message)
    return _failure(ErrorCode.SERVER_REQUEST_FAILED, operation, str(exc))


def _browser_item(answer: Mapping[str, Any]) -> ServerBrowserItem | None:
    """The browser an answer describes, at its top level or under "data"; none without an id."""
    data = answer.get("data")
    item = ServerBrowserItem.from_entry(data if isinstance(data, Mapping) else answer)
    return item if item.browser_id else None


def _mode_text(mode: BrowserProfileMode | str | None) -> str | None:
    return None if mode is None else BrowserProfileMode(mode).value


class BrowserManager:
    def __init__(
        self,
        config: KernelSettings | Mapping[str, Any] | None = None,
        *,
        environ: Mapping[str, str] | None = None,
    ) -> None:
        self._api = BrowserApiClient(config, environ=environ)

    def __repr__(self) -> str:
        return f"{type(self).__name__}(server_url={self._api.base_url!r})"

    async def _answer(
        self, operation: str, request: Awaitable[dict[str, Any]], browser_id: object = None
    ) -> dict[str, Any] | OperationResult[Any]:
        """The server's answer to ``request``, or the failure result that stands for it."""
        try:
            answer = await request
        except ApiHTTPError as exc:
            return _http_failure(operation, exc, browser_id)
        except (ApiTransportError, ApiConfigurationError) as exc:
            # Whether the server may have acted (a request never sent, for want of a server
            # or a connection, made nothing there), and whether it was the wait that ran out.
            details = {
                "request_sent": _request_sent(exc),
                "answer_timed_out": isinstance(exc, ApiTimeoutError),
            }
            return _failure(ErrorCode.SERVER_UNREACHABLE, operation, str(exc), details)
        except ApiError as exc:
            return _failure(ErrorCode.SERVER_REQUEST_FAILED, operation, str(exc))
        if not answer.get("success", True):
            message = answer.get("error_message") or answer.get("message") or "request refused"
            return _failure(_refusal_code(answer), operation, str(message))
        return answer

    async def list_browsers(
        self, *, limit: int = 20, page: int = 1
    ) -> OperationResult[BrowserListData]:
        answer = await self._answer("list_browsers", self._api.list_browsers(limit, page))
        if isinstance(answer, OperationResult):
            return answer
        entries = answer.get("items")
        entries = entries if isinstance(entries, list) else []
        items = [ServerBrowserItem.from_entry(e) for e in entries if isinstance(e, Mapping)]
        data = BrowserListData(
            items=items,
            page=answer.get("page", page),
            limit=answer.get("limit", limit),
            total_count=answer.get("total_count", answer.get("total", len(items))),
            total_pages=answer.get("total_pages"),
        )
        return OperationResult(success=True, data=data, meta=_meta())

    async def get_browser(self, browser_id: str) -> OperationResult[ServerBrowserItem]:
        """One browser of the server; ``data`` is it (none when the answer names no id). A
        browser the server does not have fails with ``SERVER_BROWSER_NOT_FOUND``."""
        request = self._api.get_browser(browser_id)
        answer = await self._answer("get_browser", request, browser_id)
        if isinstance(answer, OperationResult):
            return answer
        return OperationResult(success=True, data=_browser_item(answer), meta=_meta())

    async def create_browser(
        self,
        *,
        name: str,
        description: str | None = None,
        proxy: str | None = None,
        proxy_type: int | None = None,
        proxy_region: str | None = None,
        static_proxy_id: int | None = None,
        mode: BrowserProfileMode | str | None = None,
    ) -> OperationResult[ServerBrowserItem]:
        """Create a browser; ``data`` is the new browser (none when the answer names no id)."""
        request = self._api.create_browser(
            name,
            description,
            _mode_text(mode) or BrowserProfileMode.NORMAL.value,
            proxy=proxy,
            proxy_type=proxy_type,
            proxy_region=proxy_region,
            static_proxy_id=static_proxy_id,
        )
        answer = await self._answer("create_browser", request)
        if isinstance(answer, OperationResult):
            return answer
        return OperationResult(success=True, data=_browser_item(answer), meta=_meta())

    async def update_browser(
        self,
        browser_id: str,
        *,
        name: str | None = None,
        description: str | None = None,
        proxy: str | None = None,
        proxy_type: int | None = None,
        proxy_region: str | None = None,
        static_proxy_id: int | None = None,
        mode: BrowserProfileMode | str | None = None,
    ) -> OperationResult[ServerBrowserItem]:
        """Change the given fields (none leaves a field as it is); ``data`` is the browser as
        the server answered it, when it did."""
        request = self._api.update_browser(
            browser_id,
            name=name,
            description=description,
            mode=_mode_text(mode),
            proxy_type=proxy_type,
            proxy_region=proxy_region,
            proxy=proxy,
            static_proxy_id=static_proxy_id,
        )
        answer = await self._answer("update_browser", request, browser_id)
        if isinstance(answer, OperationResult):
            return answer
        return OperationResult(success=True, data=_browser_item(answer), meta=_meta())

    async def delete_browser(self, browser_id: str) -> OperationResult[None]:
        request = self._api.delete_browser(browser_id)
        answer = await self._answer("delete_browser", request, browser_id)
        if isinstance(answer, OperationResult):
            return answer
        return OperationResult(success=True, meta=_meta())
