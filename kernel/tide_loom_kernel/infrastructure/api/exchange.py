"""The one exchange with a server that every caller makes: the kernel's client, the command
line's and the binary downloads.

One deadline bounds the whole of it, headers and body, so a server that sends a byte at a time
holds nobody longer. The proxies and certificates come from the variables in force here (those
of an open's view of the daemon's own environment, never a forwarded command's laid over the
process). The body is decoded a bounded step at a time and refused once it passes its limit.
Redirects are followed here, when at all, so that no redirect's body is read whole. Every way
it fails is one of the ``api_errors`` exceptions, worded alike for every caller.
"""

from __future__ import annotations

import asyncio
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from typing import Any

import httpcore
import httpx

from tide_loom_kernel.infrastructure.api.answer_decoding import (
    ACCEPTED_ENCODINGS,
    body_decoders,
    decoded_pieces,
)
from tide_loom_kernel.infrastructure.api.api_errors import (
    ApiAnswerTooLargeError,
    ApiError,
    ApiRedirectError,
    ApiTimeoutError,
    ApiTransportError,
    broken_off_message,
    headers_too_large_message,
    redirect_message,
    too_large_message,
    unreachable_message,
    url_for_log,
)
from tide_loom_kernel.infrastructure.api.client_options import client_options

__all__ = ["MAX_REDIRECTS", "Receiver", "ServerAnswer", "exchange"]

# As many as the HTTP library follows by default.
MAX_REDIRECTS = 20
# The library's status hint for a receive buffer that grew past its bound: an answer's headers.
_HEADERS_TOO_LONG = 431
# What the library reads of an answer's headers at most; none when it does not say.
_HEADER_LIMIT = getattr(
    getattr(httpcore, "AsyncHTTP11Connection", None), "MAX_INCOMPLETE_EVENT_SIZE", None
)

# Given the answer once its headers are in: returns what takes each decoded piece of its body,
# or raises to refuse it before its body is read.
Receiver = Callable[[httpx.Response], Callable[[bytes], object]]


@dataclass(frozen=True)
class ServerAnswer:
    status_code: int
    reason_phrase: str
    headers: httpx.Headers
    # The decoded body; empty where a receiver took it.
    content: bytes

    @property
    def is_success(self) -> bool:
        return 200 <= self.status_code < 300


async def exchange(
    method: str,
    url: str,
    *,
    request: str,
    seconds: float | None,
    timed_out: str,
    limit: int,
    step_seconds: float | None = None,
    server_url: str | None = None,
    trust_env: bool = True,
    environ: Mapping[str, str] | None = None,
    headers: Mapping[str, str] | None = None,
    json: Any = None,
    params: Mapping[str, Any] | None = None,
    follow_redirects: bool = False,
    receiver: Receiver | None = None,
) -> ServerAnswer:
    """One request and its answer, within ``seconds`` for the whole of it (none: the caller
    bounds it, a download by its progress).

    ``request`` names it in every failure; ``timed_out`` is the line for a wait that ran out;
    ``limit`` bounds the decoded body, a ``receiver``'s too (a small answer may inflate a
    thousandfold);
    ``step_seconds`` bounds each step (default: ``seconds``). A ``server_url`` makes it a call
    of the product's server: a connection refused names the setting, and a redirect, never
    followed, says where to point it. ``environ``: the variables for proxies and certificates
    (default: the ones in force here). Raises only ``ApiError`` exceptions, apart from what a
    ``receiver`` raises.
    """
    options = client_options(trust_env, environ)
    sent = {"Accept-Encoding": ACCEPTED_ENCODINGS, **(headers or {})}
    step = seconds if step_seconds is None else step_seconds
    try:
        async with (
            asyncio.timeout(seconds),
            httpx.AsyncClient(timeout=step, **options) as client,
        ):
            asked = client.build_request(method, url, json=json, params=params, headers=sent)
            for _ in range(MAX_REDIRECTS + 1):
                response = await client.send(asked, stream=True)
                try:
                    redirect = response.next_request if response.is_redirect else None
                    if redirect is None:
                        content = await _read(response, request, limit, receiver)
                        return ServerAnswer(
                            response.status_code, response.reason_phrase, response.headers, content
                        )
                    if not follow_redirects:
                        loop = redirect.url == asked.url
                        raise _redirected(request, response, redirect, loop, server_url)
                finally:
                    await response.aclose()
                asked = redirect
            raise _redirected(request, response, redirect, True, server_url)
    except ApiError:
        raise
    except (TimeoutError, httpx.TimeoutException) as exc:
        raise ApiTimeoutError(timed_out) from exc
    except httpx.ConnectError as exc:
        if server_url is None:
            raise ApiTransportError(broken_off_message(request, exc)) from exc
        raise ApiTransportError(unreachable_message(request, server_url, exc)) from exc
    except httpx.HTTPError as exc:
        if _headers_too_long(exc):
            raise ApiAnswerTooLargeError(headers_too_large_message(request, _HEADER_LIMIT)) from exc
        raise ApiTransportError(broken_off_message(request, exc)) from exc


def _redirected(
    request: str,
    response: httpx.Response,
    redirect: httpx.Request,
    loop: bool,
    server_url: str | None,
) -> ApiRedirectError:
    target = url_for_log(str(redirect.url))
    message = redirect_message(request, target, loop=loop, server_call=server_url is not None)
    asked = response.request
    return ApiRedirectError(asked.method, asked.url.path, response.status_code, message)


async def _read(
    response: httpx.Response, request: str, limit: int, receiver: Receiver | None
) -> bytes:
    """The decoded body, or the refusal as soon as it passes ``limit``."""
    announced = response.headers.get("content-length", "")
    if announced.isdigit() and int(announced) > limit:
        raise ApiAnswerTooLargeError(too_large_message(request, limit))
    take = receiver(response) if receiver is not None else None
    decoders = body_decoders(response.headers.get_list("content-encoding", split_commas=True))
    content = bytearray()
    received = 0
    async for data in response.aiter_raw():
        for piece in decoded_pieces(decoders, data):
            received += len(piece)
            if received > limit:
                raise ApiAnswerTooLargeError(too_large_message(request, limit))
            if take is None:
                content += piece
            else:
                take(piece)
    return bytes(content)


def _headers_too_long(exc: BaseException) -> bool:
    seen: set[int] = set()
    cause: BaseException | None = exc
    while cause is not None and id(cause) not in seen:
        if getattr(cause, "error_status_hint", None) == _HEADERS_TOO_LONG:
            return True
        seen.add(id(cause))
        cause = cause.__cause__ or cause.__context__
    return False
