"""Extraction of a page's content by the product's service, through a stealth browser and an
optional proxy, written to a file or returned.

A custom proxy URL never travels as such: it goes out as its parts, like a browser's.
"""

from __future__ import annotations

import os
from collections.abc import Callable
from pathlib import Path
from typing import Any
from urllib.parse import urlsplit

from tide_loom_kernel.infrastructure.api.browser_api import proxy_fields
from tide_loom_kernel.infrastructure.api.http_client import url_for_log
from tide_loom_kernel.infrastructure.runtime.files import atomic_write_text

from tide_loom_cli.enums import ProxyType
from tide_loom_cli.error_codes import CLIErrorCode, cli_error_name
from tide_loom_cli.models import CliResponse, ErrorResponse
from tide_loom_cli.models.browser import validate_custom_proxy_url
from tide_loom_cli.models.extract import StealthExtractResult
from tide_loom_cli.tide_loom_cli_service import (
    CliServiceError,
    get_tide_loom_cli_service_client,
    read_answer,
)

EXTRACT_PATH = "/v2/extract"
CONTENT_TYPES = ("markdown", "html", "text")
MAX_TIMEOUT = 300
MAX_RENDER_WAIT = 120
# Time the server may need beyond the page's own timeout and render wait.
_ANSWER_MARGIN = 15.0


def _failure(message: str, code: CLIErrorCode) -> ErrorResponse:
    return ErrorResponse(error=message, error_code=code, error_name=cli_error_name(code))


def _invalid(message: str) -> ErrorResponse:
    return _failure(message, CLIErrorCode.CLI_INVALID_ARGUMENT)


def _validate_url(url: str) -> str:
    """The page address to extract: an http(s) URL with a host ("https://" when none is given)."""
    text = url.strip()
    if not text:
        raise ValueError("A URL is required: give the address of the page to extract.")
    if "://" not in text:
        text = "https://" + text
    try:
        parts = urlsplit(text)
        usable = parts.scheme.lower() in ("http", "https") and bool(parts.hostname)
        parts.port  # noqa: B018 (a port out of range or not a number raises here)
    except ValueError:
        usable = False
    if not usable:
        raise ValueError(
            f"Cannot extract {url_for_log(text)}: use an http:// or https:// address with a host."
        )
    return text


def _proxy_choice(
    proxy: str | None, static_proxy: int | None, dynamic_proxy: str | None
) -> dict[str, Any] | ErrorResponse:
    chosen = [kind for kind in (proxy, static_proxy, dynamic_proxy) if kind not in (None, "")]
    if len(chosen) > 1:
        return _invalid("Choose one proxy: a custom proxy, a static proxy or a dynamic region.")
    if proxy:
        try:
            url = validate_custom_proxy_url(proxy)
        except ValueError as exc:
            return _invalid(str(exc))
        return {"proxy_type": int(ProxyType.CUSTOM), **proxy_fields(url, all_fields=False)}
    if static_proxy is not None:
        return {"proxy_type": int(ProxyType.STATIC), "static_proxy_id": static_proxy}
    if dynamic_proxy:
        return {"proxy_type": int(ProxyType.DYNAMIC), "proxy_region": dynamic_proxy}
    return {"proxy_type": int(ProxyType.NONE)}


def _check_options(
    content_type: str, timeout: int, render_wait: int, output: str | None
) -> ErrorResponse | None:
    if content_type not in CONTENT_TYPES:
        return _invalid(f"The content type must be one of {', '.join(CONTENT_TYPES)}.")
    if not 1 <= timeout <= MAX_TIMEOUT:
        return _invalid(f"The timeout must be from 1 to {MAX_TIMEOUT} seconds.")
    if not 0 <= render_wait <= MAX_RENDER_WAIT:
        return _invalid(f"The render wait must be from 0 to {MAX_RENDER_WAIT} seconds.")
    if output is not None and not os.path.isabs(output):
        return _invalid("The output file must be given as an absolute path.")
    return None


def execute_stealth_extract(
    *,
    url: str,
    content_type: str,
    proxy: str | None,
    static_proxy: int | None,
    dynamic_proxy: str | None,
    timeout: int,
    render_wait: int,
    output: str | None,
    require_auth: Callable[[], ErrorResponse | None],
) -> CliResponse:
    refused = _check_options(content_type, timeout, render_wait, output)
    if refused is not None:
        return refused
    choice = _proxy_choice(proxy, static_proxy, dynamic_proxy)
    if isinstance(choice, ErrorResponse):
        return choice
    auth_error = require_auth()
    if auth_error is not None:
        return auth_error
    body = {
        "url": url,
        "content_type": content_type,
        "timeout": timeout,
        "render_wait": render_wait,
        **choice,
    }
    try:
        answer = get_tide_loom_cli_service_client().post(
            EXTRACT_PATH, body, timeout=timeout + render_wait + _ANSWER_MARGIN
        )
        page = read_answer(
            StealthExtractResult,
            {**answer, "url": url, "content_type": content_type, "length": 0},
            f"POST {EXTRACT_PATH}",
        )
    except CliServiceError as exc:
        return _failure(f"Extraction failed: {exc}", CLIErrorCode.COMMAND_EXECUTION_FAILED)
    content = page.content or ""
    if output is None:
        return page.model_copy(update={"length": len(content)})
    try:
        atomic_write_text(Path(output), content)
    except OSError as exc:
        return _failure(
            f"Cannot write the extracted content to {output}: {exc.strerror or exc}.",
            CLIErrorCode.COMMAND_EXECUTION_FAILED,
        )
    return page.model_copy(update={"content": None, "output": output, "length": len(content)})
