"""How an exchange with a server fails, and the one wording of each failure for every caller:
the kernel's client, the command line's and the binary downloads."""

from __future__ import annotations

import ssl
from urllib.parse import urlsplit, urlunsplit

# The server's JSON answers are small; anything past this is refused rather than held.
MAX_ANSWER_BYTES = 16 << 20


class ApiError(Exception):
    """A request to the product server failed."""


class ApiConfigurationError(ApiError):
    """The client cannot make requests: the server address is not configured."""


class ApiTransportError(ApiError):
    """The server could not be reached, or the exchange broke off."""


class ApiAnswerTooLargeError(ApiTransportError):
    """The server's answer, its headers or its body, is over what a client reads: broken off
    unread, so the server may have acted on the request all the same."""


class ApiTimeoutError(ApiTransportError):
    """The server did not answer within the configured time."""


class ApiResponseError(ApiError):
    """The server answered with a success status but not with a JSON object."""


class ApiUnreadableAnswerError(ApiResponseError, ApiTransportError):
    """A success status whose body cannot be read (cut short by its Content-Length, a page of
    HTML): the server acted on the request, only its answer is lost, so it counts as an
    exchange broken off, as an oversized answer does."""


class ApiHTTPError(ApiError):
    """The server answered with an error status."""

    def __init__(self, method: str, path: str, status_code: int, message: str) -> None:
        super().__init__(f"HTTP {status_code} {method} {path}: {message}")
        self.method = method
        self.path = path
        self.status_code = status_code
        self.message = message


class ApiRedirectError(ApiHTTPError):
    """The server sent the request elsewhere; server calls never follow (a body would not
    survive it), downloads give up after a number of redirects."""

    def __init__(self, method: str, path: str, status_code: int, message: str) -> None:
        super().__init__(method, path, status_code, message)
        self.args = (message,)  # its text is the message alone: it says what to do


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


# Where the certificates trusted here come from, in place of the system's.
_TRUST_ADVICE = (
    "that SSL_CERT_FILE or SSL_CERT_DIR, where set, names a certificate that vouches for the server"
)


def _caused_by(exc: BaseException, kind: type[BaseException]) -> bool:
    seen: set[int] = set()
    cause: BaseException | None = exc
    while cause is not None and id(cause) not in seen:
        if isinstance(cause, kind):
            return True
        seen.add(id(cause))
        cause = cause.__cause__ or cause.__context__
    return False


def _reason(exc: Exception) -> str:
    """What went wrong, in words: the library's exceptions often carry no text, and their class
    names ("ReadError") mean nothing to a user."""
    if _caused_by(exc, ConnectionResetError):
        return "the connection was reset before the answer came"
    text = str(exc).strip()
    if text:
        return text
    name = type(exc).__name__
    if name == "ReadError":
        return "the connection broke off while the answer was read"
    if name == "WriteError":
        return "the connection broke off while the request was sent"
    return name


def unreachable_message(request: str, server_url: str | None, exc: Exception) -> str:
    """A server that cannot be connected to."""
    server = f"the tide-loom server at {url_for_log(server_url or '')}"
    setting = "check TIDE_LOOM_SERVER_URL (or the stored server_url)"
    if _caused_by(exc, ssl.SSLCertVerificationError):
        return (
            f"{request}: {server} shows a certificate that is not trusted here ({_reason(exc)}); "
            f"{setting}, and {_TRUST_ADVICE}."
        )
    return (
        f"{request}: cannot connect to {server} ({_reason(exc)}); {setting} and that the "
        "server is running."
    )


def broken_off_message(request: str, exc: Exception) -> str:
    """An exchange that broke off after the connection."""
    if _caused_by(exc, ssl.SSLCertVerificationError):
        return (
            f"{request} failed: a certificate not trusted here ({_reason(exc)}); check "
            f"{_TRUST_ADVICE}."
        )
    return f"{request} failed: {_reason(exc)}"


def no_answer_message(request: str, seconds: float, setting: str) -> str:
    """A server whose whole answer did not come within its wait (a step's time-out or the
    exchange's deadline: a race for a silent server)."""
    return f"{request}: no answer within {seconds:g} s; raise {setting} if the server is slow"


def too_large_message(request: str, limit: int) -> str:
    return f"{request}: the server's answer is over {limit} bytes; refused"


def headers_too_large_message(request: str, limit: int | None) -> str:
    over = f"over {limit} bytes" if limit else "too long to read"
    return f"{request}: the server's answer headers are {over}; refused"


def redirect_message(request: str, target: str, *, loop: bool, server_call: bool) -> str:
    """A redirect a server call does not follow, or one that leads round in a loop."""
    if not loop:
        return (
            f"{request}: redirected to {target}; set server_url to the address the server "
            "answers on"
        )
    if server_call:
        return (
            f"{request}: redirected in a loop, to {target}; check that server_url is the "
            "tide-loom server's address"
        )
    return f"{request}: redirected in a loop, to {target}; try again later"
